// The registry store: loads ".reg" scripts from the file system into a registry reached over a
// transport. It reads the board's identity (CDT items and MLB number) from the device tree and
// sends every script to the "Registry" server as a load-script request with that identity, so
// that the scripts' board conditions pick what applies to this board. Hosts create and use it;
// the framework itself never does.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"

namespace orv {

class OrvRegistryStoreBase : public OrvBase {
 public:
  OrvRegistryStoreBase() = default;
  OrvRegistryStoreBase(const OrvRegistryStoreBase&) = delete;
  OrvRegistryStoreBase& operator=(const OrvRegistryStoreBase&) = delete;
  virtual ~OrvRegistryStoreBase() = default;

  // 8: the base store has no source to load from.
  virtual OrvErr LoadFromPath(char const* path);
};

class OrvRegistryStoreFile : public OrvRegistryStoreBase {
 public:
  // Device-tree paths, resolved under the platform root.
  static constexpr char kDeviceCdtPath[] = "/sys/firmware/devicetree/base/chosen/plat";
  static constexpr char kDeviceCdtProduct[] = "product";
  static constexpr char kDeviceCdtStage[] = "stage";
  static constexpr char kDeviceCdtMajor[] = "major";
  static constexpr char kDeviceCdtMinor[] = "minor";
  static constexpr char kDeviceCdtVariant[] = "variant";
  static constexpr char kDeviceMlbPath[] = "/sys/firmware/devicetree/base/chosen/config/pcbcfg";
  static constexpr char kRegistryScriptFileExtension[] = ".reg";
  // The MLB number while none is known; a failed read sets it again.
  static constexpr uint32_t kUnknownMlb = 0xFFFFFFFF;

  OrvRegistryStoreFile() = default;
  ~OrvRegistryStoreFile() override = default;

  // The five CDT items, each a big-endian u32 file below kDeviceCdtPath; a missing file reads
  // as 0. 15 for an item wider than its field of the CDT word (16 bits for the product, 4 for
  // the others), so that no item spills into its neighbour. The first failure ends the reading.
  OrvErr GetDevCdtInfo();
  // One item: `item` names a file directly below kDeviceCdtPath (9 for any other name).
  OrvErr GetDevCdtInfoItem(char const* item, unsigned int* value);
  // The MLB number from the first line of kDeviceMlbPath ("MLB<n>" or "MLB-<n>"). A missing
  // file, or a line of another form, leaves the number as it was.
  OrvErr GetDevMlbInfo();

  // product << 16 | stage << 12 | major << 8 | minor << 4 | variant.
  uint32_t DevCdtWord() const;
  uint32_t DevMlb() const { return mlb_; }

 private:
  uint32_t product_ = 0;
  uint32_t stage_ = 0;
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  uint32_t variant_ = 0;
  uint32_t mlb_ = kUnknownMlb;
};

}  // namespace orv
