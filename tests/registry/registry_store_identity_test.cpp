// The board identity the registry store reads from a fake device tree laid under the platform
// root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "registry/orv_registry_store.h"
#include "tests/registry/orv_registry_test_env.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

using test::FakeDeviceTree;

// Each test gets a new tree and a new store. Within a test the store keeps what it has read from
// call to call, so tests that need an untouched value create a store of their own.
class DeviceTreeTest : public ::testing::Test {
 protected:
  FakeDeviceTree tree_;
  OrvRegistryStoreFile store_{nullptr};
};

std::string Be32(uint32_t v) { return FakeDeviceTree::Be32(v); }

// The items stand in the order of the name array in the test below, which pairs them by index. A
// nullopt leaves the file out, while an empty string creates a file of length 0; both are expected
// to read as 0.
struct CdtCase {
  char const* what;
  // Contents of product, stage, major, minor, variant; nullopt: no such file.
  std::optional<std::string> items[5];
  OrvErr err;
  uint32_t word;  // when err is kOrvErrNone
};

// The word holds the product in its upper 16 bits, then 4 bits each for stage, major, minor and
// variant: 0x12, 0, 3, 0, 1 gives 0x00120301. Items are big-endian, so the two bytes 00 12 fill
// the upper half of the value and read as 0x00120000, too wide for a product.
CdtCase const kCdtCases[] = {
    {"five 4-byte items", {Be32(0x12), Be32(0), Be32(3), Be32(0), Be32(1)}, kOrvErrNone, 0x00120301},
    {"a missing variant reads 0", {Be32(0x12), Be32(0), Be32(3), Be32(0), std::nullopt}, kOrvErrNone, 0x00120300},
    {"no device tree at all", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, kOrvErrNone, 0},
    {"the widest fields", {Be32(0xFFFF), Be32(0xF), Be32(0xF), Be32(0xF), Be32(0xF)}, kOrvErrNone, 0xFFFFFFFF},
    {"an empty file reads 0", {Be32(1), std::string(), Be32(2), Be32(0), Be32(0)}, kOrvErrNone, 0x00010200},
    {"a stage of 0x12 would spill into major", {Be32(1), Be32(0x12), Be32(0), Be32(0), Be32(0)}, kOrvErrInvalidData, 0},
    {"a product wider than 16 bits", {Be32(0x10000), Be32(0), Be32(0), Be32(0), Be32(0)}, kOrvErrInvalidData, 0},
    {"a 2-byte product is its high half",
     {std::string("\x00\x12", 2), Be32(0), Be32(0), Be32(0), Be32(0)},
     kOrvErrInvalidData,
     0},
};

TEST_F(DeviceTreeTest, CdtWordFromTheDeviceTreeItems) {
  char const* const names[5] = {OrvRegistryStoreFile::kDeviceCdtProduct, OrvRegistryStoreFile::kDeviceCdtStage,
                                OrvRegistryStoreFile::kDeviceCdtMajor, OrvRegistryStoreFile::kDeviceCdtMinor,
                                OrvRegistryStoreFile::kDeviceCdtVariant};
  for (CdtCase const& c : kCdtCases) {
    SCOPED_TRACE(c.what);
    // Without this, a file from the previous case would stand in for an item that the current case
    // leaves out.
    tree_.Clear();
    for (int i = 0; i < 5; ++i) {
      if (c.items[i]) {
        tree_.SetItem(names[i], *c.items[i]);
      }
    }
    test::LogCapture log;
    EXPECT_EQ(store_.GetDevCdtInfo(), c.err);
    if (c.err == kOrvErrNone) {
      // The store is shared by the cases, so each success must replace the word completely,
      // including fields that are missing this time.
      EXPECT_EQ(store_.DevCdtWord(), c.word);
    } else {
      // Each failing case has exactly one item that is out of range, hence exactly one message.
      EXPECT_EQ(log.CountContaining("does not fit in"), 1);
    }
  }
}

TEST_F(DeviceTreeTest, CdtItemsThatCannotBeReadStopTheReading) {
  // The product is readable, so the reading gets as far as the stage. An item that exists but is
  // not a regular file ends it with kOrvErrIo, unlike a missing item, which counts as 0.
  tree_.SetItem("product", Be32(0x12));
  // A directory opens but does not read.
  fs::create_directories(tree_.Item("stage"));
  test::LogCapture log;
  EXPECT_EQ(store_.GetDevCdtInfo(), kOrvErrIo);
  EXPECT_EQ(log.Count("CDT item \"stage\" is not a regular file."), 1);

  // A link is not followed, wherever it leads.
  fs::remove(tree_.Item("stage"));
  FakeDeviceTree::Write(tree_.Path("/outside"), Be32(1));
  fs::create_symlink(tree_.Path("/outside"), tree_.Item("stage"));
  EXPECT_EQ(store_.GetDevCdtInfo(), kOrvErrIo);
  // A link is already refused when it is opened, so the message differs from that for the
  // directory, which opens and is then rejected for its type.
  EXPECT_EQ(log.CountContaining("Failed to open CDT item \"stage\" with error"), 1);
}

TEST_F(DeviceTreeTest, CdtItemNamesStayInsideTheItemDirectory) {
  // This file lies one level above the item directory, so "../secret" would reach a real value of
  // 7. The refusal must therefore come from the name and not from a missing file.
  FakeDeviceTree::Write(tree_.Path("/sys/firmware/devicetree/base/chosen/secret"), Be32(7));
  for (char const* name : {"../secret", "", ".", "..", "a/b"}) {
    // 99 is a marker: the output must stay untouched when the name is refused.
    unsigned int value = 99;
    EXPECT_EQ(store_.GetDevCdtInfoItem(name, &value), kOrvErrInvalidArg) << name;
    EXPECT_EQ(value, 99u);
  }
  unsigned int value = 99;
  EXPECT_EQ(store_.GetDevCdtInfoItem(nullptr, &value), kOrvErrInvalidArg);
}

TEST_F(DeviceTreeTest, ARootTooLongForAPathIsRefused) {
  // The 4051 characters added here plus the 49 of the product's path make 4100, which is over
  // Linux's 4096-byte path limit even before the tree's own location is counted. The directory
  // need not exist, since the length is checked first.
  std::string const root = tree_.Path("/" + std::string(4050, 'd'));
  compat::SetRoot(root.c_str());
  test::LogCapture log;
  EXPECT_EQ(store_.GetDevCdtInfo(), kOrvErrTooBig);
  EXPECT_EQ(store_.GetDevMlbInfo(), kOrvErrTooBig);
  // One message comes from each call: the CDT reading stops at its first item and does not repeat
  // the complaint for the other four.
  EXPECT_EQ(log.CountContaining("is too long."), 2);
}

// An unusable text is not an error: each row expects kOrvErrNone, and only the stored number tells
// whether the line was accepted.
struct MlbCase {
  char const* what;
  std::optional<std::string> pcbcfg;  // nullopt: no file
  OrvErr err;
  uint32_t mlb;  // kUnknownMlb: left as it was
};

constexpr uint32_t kKept = OrvRegistryStoreFile::kUnknownMlb;

// Only the first 9 characters of the line are used, and a number that continues past them is
// dropped instead of shortened. "MLB123456" fits and gives 123456, but "MLB1234567" would lose its
// last digit and is ignored. One dash after MLB is optional, and the number follows C prefixes:
// 0x1f is 31 and 010 is 8.
MlbCase const kMlbCases[] = {
    {"MLB-12", std::string("MLB-12"), kOrvErrNone, 12},
    {"MLB7", std::string("MLB7"), kOrvErrNone, 7},
    {"hexadecimal", std::string("MLB-0x1f"), kOrvErrNone, 31},
    {"octal", std::string("MLB010"), kOrvErrNone, 8},
    {"a device-tree string with its 0 byte", std::string("MLB-12\0", 7), kOrvErrNone, 12},
    {"only the first line counts", std::string("MLB-12\nMLB-5\n"), kOrvErrNone, 12},
    {"text after the number is ignored", std::string("MLB-12 rev B"), kOrvErrNone, 12},
    {"another prefix", std::string("PCB-12"), kOrvErrNone, kKept},
    {"lower case", std::string("mlb-12"), kOrvErrNone, kKept},
    {"an empty file", std::string(""), kOrvErrNone, kKept},
    {"no number", std::string("MLB-x"), kOrvErrNone, kKept},
    {"nothing after MLB", std::string("MLB"), kOrvErrNone, kKept},
    {"a negative number would wrap", std::string("MLB--5"), kOrvErrNone, kKept},
    {"more than 32 bits", std::string("MLB-4294967296"), kOrvErrNone, kKept},
    {"the largest 32-bit number is cut at 9 characters", std::string("MLB-4294967295"), kOrvErrNone, kKept},
    {"a number that fills the 9 characters", std::string("MLB123456"), kOrvErrNone, 123456},
    {"a number that fills the 9 characters of a longer line", std::string("MLB123456 rev"), kOrvErrNone, 123456},
    {"a number cut at 9 characters", std::string("MLB1234567"), kOrvErrNone, kKept},
    {"a number run into letters", std::string("MLB12abc"), kOrvErrNone, kKept},
    {"a line too long to hold", "MLB-" + std::string(100, '1'), kOrvErrNone, kKept},
    {"no pcbcfg", std::nullopt, kOrvErrNone, kKept},
};

TEST_F(DeviceTreeTest, MlbFromTheFirstLineOfPcbcfg) {
  for (MlbCase const& c : kMlbCases) {
    SCOPED_TRACE(c.what);
    // A new store for each case makes kKept meaningful; in a shared one, the 12 from the first row
    // would still be there.
    OrvRegistryStoreFile store(nullptr);
    tree_.Clear();
    if (c.pcbcfg) {
      tree_.SetPcbcfg(*c.pcbcfg);
    }
    EXPECT_EQ(store.GetDevMlbInfo(), c.err);
    EXPECT_EQ(store.DevMlb(), c.mlb);
  }
}

// The store reads 7 once and then meets a wrong prefix, a missing number and a missing file. None
// of them is an error and none may reset the number to unknown.
TEST_F(DeviceTreeTest, AnUnusableLineKeepsTheNumberReadBefore) {
  tree_.SetPcbcfg("MLB7");
  ASSERT_EQ(store_.GetDevMlbInfo(), kOrvErrNone);
  test::LogCapture log;
  tree_.SetPcbcfg("PCB-12");
  EXPECT_EQ(store_.GetDevMlbInfo(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("Skip MLB comparison. The pcbcfg does not start with \"MLB\"."));
  // The dash is accepted as a separator, which leaves nothing to parse as a number.
  tree_.SetPcbcfg("MLB-");
  EXPECT_EQ(store_.GetDevMlbInfo(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("Skip MLB comparison. The pcbcfg's postfix is not a number."));
  fs::remove(tree_.Pcbcfg());
  EXPECT_EQ(store_.GetDevMlbInfo(), kOrvErrNone);
  EXPECT_EQ(store_.DevMlb(), 7u);
}

// Runs `read` on a thread of its own; when it still runs after the wait, opens `fifo` for writing
// so that a reader blocked in opening it gets free. True when `read` returned by itself.
bool ReturnsWithoutAWriter(std::string const& fifo, std::function<void()> const& read) {
  // The flag is atomic because one thread sets it while the other polls it.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    read();
    done = true;
  });
  bool const by_itself = test::WaitUntil([&] { return done.load(); });
  if (!by_itself) {
    // Opening a FIFO for writing with O_NONBLOCK succeeds only if a reader is there, and otherwise
    // fails at once, so this call cannot hang. Closing the descriptor then gives the freed reader
    // end of file.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
    }
  }
  // The join is needed on both paths: destroying a joinable thread ends the process, and the
  // reader still uses the locals captured here.
  reader.join();
  return by_itself;
}

// Only regular files are read: a FIFO is refused at once instead of waiting for a writer.
TEST_F(DeviceTreeTest, AFifoIsRefusedWithoutWaiting) {
  // All five items start out valid, so after the swap the FIFO at major is the only thing that can
  // stop the reading.
  tree_.SetCdt(0x12, 0, 3, 0, 1);
  fs::remove(tree_.Item("major"));
  ASSERT_EQ(mkfifo(tree_.Item("major").c_str(), 0600), 0);
  test::LogCapture log;
  OrvErr err = kOrvErrNone;
  // err is written on the reader thread but read only after the helper has joined it, so it needs
  // no lock.
  EXPECT_TRUE(ReturnsWithoutAWriter(tree_.Item("major"), [&] { err = store_.GetDevCdtInfo(); }));
  EXPECT_EQ(err, kOrvErrIo);
  EXPECT_EQ(log.Count("CDT item \"major\" is not a regular file."), 1);

  // No pcbcfg has been written in this test, so its directory has to be made before the FIFO can
  // be placed there.
  fs::create_directories(fs::path(tree_.Pcbcfg()).parent_path());
  ASSERT_EQ(mkfifo(tree_.Pcbcfg().c_str(), 0600), 0);
  EXPECT_TRUE(ReturnsWithoutAWriter(tree_.Pcbcfg(), [&] { err = store_.GetDevMlbInfo(); }));
  EXPECT_EQ(err, kOrvErrIo);
  // The capture has been running since the CDT reading, so the 2 is the line for major plus the
  // one for the pcbcfg.
  EXPECT_EQ(log.CountContaining("is not a regular file."), 2);
  EXPECT_EQ(store_.DevMlb(), OrvRegistryStoreFile::kUnknownMlb);
}

// A directory on the way that is a symbolic link is not followed either, whether it leads out of
// the tree or stays inside it.
TEST_F(DeviceTreeTest, ALinkedDirectoryOnTheWayIsNotFollowed) {
  for (char const* target : {"/outside", "/sys/firmware/devicetree/base/other"}) {
    SCOPED_TRACE(target);
    tree_.Clear();
    fs::remove_all(tree_.Path("/outside"));
    std::string const dir = tree_.Path(target);
    // The files behind the links are valid. Following the links would give product 0x12 and MLB 3,
    // so a word of 0 and an unknown MLB show that nothing behind them was read.
    FakeDeviceTree::Write(dir + "/plat/product", Be32(0x12));
    FakeDeviceTree::Write(dir + "/config/pcbcfg", "MLB-3");
    std::string const chosen = tree_.Path("/sys/firmware/devicetree/base/chosen");
    fs::create_directories(chosen);
    fs::create_directory_symlink(dir + "/plat", chosen + "/plat");
    fs::create_directory_symlink(dir + "/config", chosen + "/config");
    OrvRegistryStoreFile store(nullptr);
    test::LogCapture log;
    EXPECT_EQ(store.GetDevCdtInfo(), kOrvErrIo);
    EXPECT_EQ(store.DevCdtWord(), 0u);
    EXPECT_EQ(log.CountContaining("Failed to open CDT item \"product\" with error"), 1);
    EXPECT_EQ(store.GetDevMlbInfo(), kOrvErrIo);
    EXPECT_EQ(store.DevMlb(), OrvRegistryStoreFile::kUnknownMlb);
    EXPECT_EQ(log.CountContaining("a symbolic link is on its path."), 1);
  }
  // So is a link higher up.
  tree_.Clear();
  FakeDeviceTree::Write(tree_.Path("/outside/base/chosen/plat/product"), Be32(0x12));
  fs::create_directories(tree_.Path("/sys/firmware"));
  fs::create_directory_symlink(tree_.Path("/outside/base"), tree_.Path("/sys/firmware/devicetree"));
  EXPECT_EQ(store_.GetDevCdtInfo(), kOrvErrIo);
  EXPECT_EQ(store_.DevCdtWord(), 0u);
}

// Lowers the calling thread's right to read past file permissions for as long as it lives, so
// that a file without read permission cannot be read even by root.
class ScopedFilePermissions {
 public:
  // When the capabilities cannot be read or lowered, lowered_ stays false and the destructor
  // restores nothing.
  ScopedFilePermissions() {
    if (syscall(SYS_capget, &header_, saved_) != 0) {
      return;
    }
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Only the effective set is reduced. The permitted set keeps both capabilities, which is what
    // allows the destructor to raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ScopedFilePermissions() {
    if (lowered_) {
      syscall(SYS_capset, &header_, saved_);
    }
  }

 private:
  // A pid of 0 means the calling thread, so the object must be created and destroyed on the same
  // thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface splits the 64 capability bits over two structures, so the kernel
  // reads and writes two elements.
  __user_cap_data_struct saved_[2] = {};
  bool lowered_ = false;
};

// An item that may not be read counts as 0, and a pcbcfg that may not be read leaves the MLB, as
// a missing one does, with a warning.
TEST_F(DeviceTreeTest, AnItemThatMayNotBeReadCountsAsMissing) {
  tree_.SetCdt(0x12, 0, 3, 0, 1);
  tree_.SetPcbcfg("MLB7");
  // This reads 7 while the file is still readable. The file is then changed to MLB8 and closed to
  // reading, so a stored 8 would reveal that the new content had been read.
  ASSERT_EQ(store_.GetDevMlbInfo(), kOrvErrNone);
  fs::permissions(tree_.Item("major"), fs::perms::none);
  tree_.SetPcbcfg("MLB8");
  fs::permissions(tree_.Pcbcfg(), fs::perms::none);
  // Created after the files are prepared, so the lowered rights apply only to the store's reading
  // and the checks that follow.
  ScopedFilePermissions enforced;
  test::LogCapture log;
  EXPECT_EQ(store_.GetDevCdtInfo(), kOrvErrNone);
  // Only the major digit drops from 3 to 0. The variant after it is still read, so an item without
  // permission does not end the reading as an I/O error does.
  EXPECT_EQ(store_.DevCdtWord(), 0x00120001u);
  EXPECT_EQ(log.CountContaining("CDT item \"major\" may not be read"), 1);
  EXPECT_EQ(store_.GetDevMlbInfo(), kOrvErrNone);
  EXPECT_EQ(store_.DevMlb(), 7u);
  EXPECT_EQ(log.CountContaining("may not be read; the MLB stays as it was."), 1);

  // A directory that may not be searched hides every item in it.
  fs::permissions(tree_.Path(OrvRegistryStoreFile::kDeviceCdtPath), fs::perms::owner_read);
  EXPECT_EQ(store_.GetDevCdtInfo(), kOrvErrNone);
  EXPECT_EQ(store_.DevCdtWord(), 0u);
  // Gives back search and write permission, without which the files in this directory could not be
  // removed.
  fs::permissions(tree_.Path(OrvRegistryStoreFile::kDeviceCdtPath), fs::perms::owner_all);
}

TEST_F(DeviceTreeTest, APcbcfgLinkIsNotFollowed) {
  // The file behind the link holds a valid MLB of 3, so an unknown MLB afterwards shows that the
  // link was refused and not just that its content was unusable.
  FakeDeviceTree::Write(tree_.Path("/outside"), "MLB-3");
  fs::create_directories(fs::path(tree_.Pcbcfg()).parent_path());
  fs::create_symlink(tree_.Path("/outside"), tree_.Pcbcfg());
  EXPECT_EQ(store_.GetDevMlbInfo(), kOrvErrIo);
  EXPECT_EQ(store_.DevMlb(), OrvRegistryStoreFile::kUnknownMlb);
}

}  // namespace
}  // namespace orv
