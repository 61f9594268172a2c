// Lays the co-processor driver's clock-synchronisation node under a private stand-in root.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "compat/orv_compat.h"
#include "platform/android/orv_xal_sysfs.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// Points the stand-in root at a fresh directory; the node holds `text` once Write is called and
// is absent before. The root is cleared again when the object goes.
class FakeXalClockNode {
 public:
  FakeXalClockNode() { compat::SetRoot(root_.path().c_str()); }
  ~FakeXalClockNode() { compat::SetRoot(""); }
  FakeXalClockNode(const FakeXalClockNode&) = delete;
  FakeXalClockNode& operator=(const FakeXalClockNode&) = delete;

  void Write(const std::string& text) {
    std::filesystem::path dir = root_.path() + kXalSysfsDir;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / kXalClockAndBootTimeNode, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  TempDir root_;
};

}  // namespace orv::test
