/*
 * Exercises the handle through which a chip driver reaches its registers, on plain I2C and on I3C.
 * A handle is set up from a registry node, and the first Open creates its bus client; later opens
 * and closes only move a count while the client stays. On I3C that first Open also gives the
 * device its dynamic address and agrees a maximum read length. The tests compare the handle's
 * results with what the simulated chips, the controller's open log and the statistics recorded.
 */
#include "bus/orv_i2c_util_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/bus/orv_sim_bus_fixture.h"

namespace orv {
namespace {

using Bytes = std::vector<uint8_t>;

// In a script "+path" adds a node and the lines after it are its properties. Address 57 is 0x39,
// and the 1 MHz clock lies above the 400 kHz cap on purpose of the check below.
constexpr char kPlainNode[] = "+/dev/chip/plain\nbus_name=i2c5\nbus_addr=57\nbus_freq_hz=1000000\n";
// Address 48 is 0x30, the static address. The presence of `i3c_addr` is what makes the handle an
// I3C one.
constexpr char kI3cNode[] = "+/dev/chip/i3c\nbus_name=i3c1\nbus_addr=48\nbus_freq_hz=1000000\ni3c_addr=8\n";

class I2cUtilHandleTest : public test::SimI2cTest {
 protected:
  // A handle initialised from the node that `script` adds at `path`.
  refcount::reffed_ptr<OrvI2cUtilHandle> Handle(const char* script, const char* path, OrvErr expected = kOrvErrNone) {
    LoadScript(script);
    auto handle = OrvMakeReffed<OrvI2cUtilHandle>(kOrvHeapLowPower);
    refcount::reffed_ptr<OrvRegistryNode> node = Node(path);
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
    // The handle is returned even when Init was expected to fail.
    EXPECT_EQ(handle->Init(node.get()), expected) << script;
    return handle;
  }

  // The command codes in the order in which the chip saw them; ordinary register transfers are
  // skipped.
  std::vector<uint8_t> CccCodes() {
    std::vector<uint8_t> codes;
    for (const OrvSimRegChip::LogEntry& e : i3c_chip_.Log()) {
      if (e.ccc) codes.push_back(e.code);
    }
    return codes;
  }
};

TEST_F(I2cUtilHandleTest, ReadsAndWritesRegistersInItsFourShapes) {
  auto handle = Handle(kPlainNode, "/dev/chip/plain");
  {
    // Opens the handle here and closes it at the end of the block, which is why the count is
    // checked once inside and once after it.
    OrvI2cUtilConnection connection(handle);
    ASSERT_TRUE(connection.opened());
    ASSERT_EQ(handle->Write(0x10, uint8_t{0xAB}), kOrvErrNone);
    const uint8_t block[] = {1, 2, 3};
    ASSERT_EQ(handle->Write(0x20, block, sizeof(block)), kOrvErrNone);
    uint8_t value = 0;
    ASSERT_EQ(handle->Read(0x10, &value), kOrvErrNone);
    EXPECT_EQ(value, 0xAB);
    Bytes read(3);
    ASSERT_EQ(handle->Read(0x20, read.data(), read.size()), kOrvErrNone);
    EXPECT_EQ(read, (Bytes{1, 2, 3}));
    // A raw transfer adds no register byte of its own: this one byte selects 0x21, the second byte
    // of the block, so 2 and 3 come back.
    const uint8_t raw[] = {0x21};
    ASSERT_EQ(handle->Transfer(raw, 1, read.data(), 2), kOrvErrNone);
    EXPECT_EQ(read[0], 2);
    EXPECT_EQ(read[1], 3);
    EXPECT_EQ(handle->open_count(), 1u);
  }
  EXPECT_EQ(handle->open_count(), 0u);
  // The client stays open after the last close.
  EXPECT_TRUE(handle->has_client());
  // The clock is capped, the I3C fields are zero.
  std::vector<OrvSimI2cController::Open> opens = controller_.Opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].config.freq_hz, 400000u);
  EXPECT_EQ(opens[0].config.addr, 57u);
  EXPECT_EQ(test::SimI2cTest::Stat("i2c5", "transfer_count"), "5");
  // Each access also sends its register byte: 2 + 4 for the writes and 1 + 1 + 1 for the reads
  // make 9. The reads return 1 + 3 + 2 = 6.
  EXPECT_EQ(test::SimI2cTest::Stat("i2c5", "tx_count"), "9");
  EXPECT_EQ(test::SimI2cTest::Stat("i2c5", "rx_count"), "6");
}

TEST_F(I2cUtilHandleTest, FirstI3cOpenAssignsTheAddressAndAgreesTheReadLength) {
  auto handle = Handle(kI3cNode, "/dev/chip/i3c");
  ASSERT_EQ(handle->Open(), kOrvErrNone);
  // The order matters: until SETDASA has run the device has no dynamic address for the other two
  // commands to go to.
  EXPECT_EQ(CccCodes(), (Bytes{kOrvI3cCccSetdasa, kOrvI3cCccDisec, kOrvI3cCccSetmrl}));
  std::vector<OrvSimRegChip::LogEntry> log = i3c_chip_.Log();
  // The 7-bit address travels in the upper bits of the byte, so 8 is sent as 0x10.
  EXPECT_EQ(log[0].tx, Bytes{8 << 1});
  EXPECT_EQ(log[1].tx, Bytes{0x0B});
  // The length is sent as two bytes, high byte first.
  EXPECT_EQ(log[2].tx, (Bytes{0x00, 64}));
  EXPECT_EQ(controller_.DynamicAddr("i3c1", 48), 8u);
  EXPECT_EQ(handle->max_read_len(), 64u);
  EXPECT_EQ(handle->open_count(), 1u);
  // SETDASA went to the static address at the capped clock, with a complete zero-filled
  // configuration; the device's client has the whole I3C configuration.
  std::vector<OrvSimI2cController::Open> opens = controller_.Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].config.addr, 48u);
  EXPECT_EQ(opens[0].config.freq_hz, 400000u);
  EXPECT_EQ(opens[0].config.i3c_freq_hz, 0u);
  EXPECT_EQ(opens[0].config.max_read_len, 0u);
  EXPECT_EQ(opens[0].config.push_pull_duty_pct, 0u);
  EXPECT_EQ(opens[1].config.addr, 8u);
  EXPECT_EQ(opens[1].config.freq_hz, 1000000u);
  EXPECT_EQ(opens[1].config.max_read_len, 64u);
  EXPECT_EQ(opens[1].config.i3c_freq_hz, 1000000u);
  EXPECT_EQ(opens[1].config.push_pull_duty_pct, 50u);
  EXPECT_EQ(test::SimI2cTest::Stat("i3c1", "ccc_count"), "3");

  // Later opens only count; transfers go to the dynamic address.
  ASSERT_EQ(handle->Open(), kOrvErrNone);
  EXPECT_EQ(CccCodes().size(), 3u);
  EXPECT_EQ(handle->Write(0x05, uint8_t{0x5A}), kOrvErrNone);
  EXPECT_EQ(i3c_chip_.Peek(0x05), 0x5A);
  handle->Close();
  handle->Close();
}

TEST_F(I2cUtilHandleTest, DeviceAddressedBeforeAnswersGetstatusInsteadOfSetdasa) {
  // Gives the chip its dynamic address beforehand, so it no longer listens at its static one and
  // SETDASA fails with error 14.
  ASSERT_TRUE(controller_.AssignDynamicAddr("i3c1", 48, 8));
  auto handle = Handle(kI3cNode, "/dev/chip/i3c");
  test::LogCapture log;
  // The failed assignment is not fatal: GETSTATUS at address 8 shows that the device is there, and
  // the set-up goes on.
  ASSERT_EQ(handle->Open(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("Failed to set i3c addr: 14"));
  // SETDASA found nobody at the static address.
  EXPECT_EQ(CccCodes(), (Bytes{kOrvI3cCccGetstatus, kOrvI3cCccDisec, kOrvI3cCccSetmrl}));
}

TEST_F(I2cUtilHandleTest, FailedReadLengthAgreementClosesTheClientAndKeepsTheAddress) {
  auto handle = Handle(kI3cNode, "/dev/chip/i3c");
  i3c_chip_.SetCccHook([](uint8_t code, bool, uint8_t*, size_t) {
    // Both setting and reading the length time out, so none can be agreed. Other commands get
    // kOrvErrUnsupported from the hook, and the address assignment still goes through.
    return code == kOrvI3cCccSetmrl || code == kOrvI3cCccGetmrl ? kOrvErrTimeout : kOrvErrUnsupported;
  });
  test::LogCapture log;
  EXPECT_EQ(handle->Open(), kOrvErrTimeout);
  EXPECT_TRUE(log.Contains("Err 16 opening I3C bus, addr 8 freq 1000000."));
  EXPECT_FALSE(handle->has_client());
  // A failed Open takes no count, so it needs no matching Close.
  EXPECT_EQ(handle->open_count(), 0u);
  // The handle falls back from 64 to 8, the same lower limit that Init applies.
  EXPECT_EQ(handle->max_read_len(), 8u);
  i3c_chip_.SetCccHook(nullptr);
  // Without this the commands of the failed attempt would show up in the check of the second one.
  i3c_chip_.ClearLog();
  ASSERT_EQ(handle->Open(), kOrvErrNone);
  // No second address assignment.
  EXPECT_TRUE(CccCodes().empty());
  EXPECT_EQ(handle->open_count(), 1u);
}

TEST_F(I2cUtilHandleTest, InitReadsAndLimitsItsProperties) {
  struct Case {
    const char* props;
    OrvErr expected;
    const char* log;
  };
  const Case cases[] = {
      {"bus_addr=57\nbus_freq_hz=100\n", kOrvErrNotFound, "Failed to get I2C bus name. (7)"},
      {"bus_name=i2c5\nbus_freq_hz=100\n", kOrvErrNotFound, "Failed to get I2C bus address. (7)"},
      {"bus_name=i2c5\nbus_addr=x\nbus_freq_hz=100\n", kOrvErrInvalidData, "Failed to get I2C bus address. (15)"},
      {"bus_name=i2c5\nbus_addr=57\n", kOrvErrNotFound, "Failed to get bus frequency. (7)"},
      {"bus_name=i3c1\nbus_addr=48\nbus_freq_hz=100\ni3c_addr=z\n", kOrvErrInvalidData,
       "Failed to get I3C address. (15)"},
      {"bus_name=i3c1\nbus_addr=48\nbus_freq_hz=100\ni3c_addr=127\n", kOrvErrInvalidData, "Invalid I3C address: 127."},
      {"bus_name=i3c1\nbus_addr=48\nbus_freq_hz=100\ni3c_addr=8\ni3c_freq_hz=q\n", kOrvErrInvalidData,
       "Failed to get I3C frequency. (15)"},
  };
  // Runs on through both tables: the bad nodes are c0 to c6 and the limit cases c7 to c9, so no
  // path is used twice.
  int n = 0;
  for (const Case& c : cases) {
    std::string path = "/dev/chip/c" + std::to_string(n++);
    std::string script = "+" + path + "\n" + c.props;
    test::LogCapture log;
    // The error is checked inside Handle, so the returned handle can be dropped.
    Handle(script.c_str(), path.c_str(), c.expected);
    EXPECT_TRUE(log.Contains(c.log)) << c.props;
  }

  // These two settings never make Init fail. A duty cycle is held within 1 to 100 and a read
  // length below 8 is raised to 8, while unreadable text gives the defaults 50 and 64.
  struct Limit {
    const char* props;
    uint32_t duty;
    uint16_t mrl;
  };
  const Limit limits[] = {
      {"i3c_push_pull_duty_cycle_pct=0\ni3c_mrl=4\n", 1, 8},
      {"i3c_push_pull_duty_cycle_pct=150\ni3c_mrl=200\n", 100, 200},
      {"i3c_push_pull_duty_cycle_pct=x\ni3c_mrl=y\n", 50, 64},
  };
  for (const Limit& l : limits) {
    std::string path = "/dev/chip/c" + std::to_string(n++);
    std::string script = "+" + path + "\nbus_name=i3c1\nbus_addr=48\nbus_freq_hz=100\ni3c_addr=8\n" + l.props;
    auto handle = Handle(script.c_str(), path.c_str());
    ASSERT_EQ(handle->Open(), kOrvErrNone) << l.props;
    // The newest open is the device's own client; one used for address assignment would come
    // before it.
    OrvI2cConfig used = controller_.Opens().back().config;
    EXPECT_EQ(used.push_pull_duty_pct, l.duty) << l.props;
    EXPECT_EQ(used.max_read_len, l.mrl) << l.props;
    handle->Close();
    handle->ClearBus();
  }

  // A second Init from a plain device's node leaves no I3C configuration behind.
  auto handle = Handle(kI3cNode, "/dev/chip/i3c");
  EXPECT_TRUE(handle->is_i3c());
  LoadScript(kPlainNode);
  ASSERT_EQ(handle->Init(Node("/dev/chip/plain").get()), kOrvErrNone);
  EXPECT_FALSE(handle->is_i3c());
  EXPECT_EQ(handle->addr(), 57u);
}

TEST_F(I2cUtilHandleTest, FailingAccessesLogOneLineEach) {
  auto handle = Handle(kPlainNode, "/dev/chip/plain");
  uint8_t value = 0;
  const uint8_t two[] = {1, 2};
  // Nothing open yet.
  EXPECT_EQ(handle->Read(0x10, &value), kOrvErrIo);
  EXPECT_EQ(handle->Write(0x10, uint8_t{1}), kOrvErrIo);
  EXPECT_EQ(handle->Write(0x10, two, 2), kOrvErrIo);
  EXPECT_EQ(handle->Transfer(two, 1, nullptr, 0), kOrvErrIo);
  // The kind of bus decides here, not the missing client: a plain I2C handle has no read length to
  // set.
  EXPECT_EQ(handle->SetI3cMaxReadLength(), kOrvErrUnsupported);

  ASSERT_EQ(handle->Open(), kOrvErrNone);
  // Opened twice, so that the third Close at the end is the one without a matching Open.
  ASSERT_EQ(handle->Open(), kOrvErrNone);
  chip_.SetSilent(true);
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing.
    OrvErr (*call)(OrvI2cUtilHandle* h);
    const char* log;
  };
  const Case cases[] = {
      {[](OrvI2cUtilHandle* h) {
         uint8_t v;
         return h->Read(0x10, &v);
       },
       "Failed to read from I2C device 0x39 at 0x10. (14)"},
      {[](OrvI2cUtilHandle* h) { return h->Write(0x11, uint8_t{1}); },
       "Failed to write single byte to I2C device 0x39 at 0x11. (14)"},
      {[](OrvI2cUtilHandle* h) {
         const uint8_t one = 1;
         return h->Write(0x12, &one, 1);
       },
       "Failed to write 1 byte to I2C device 0x39 at 0x12. (14)"},
      {[](OrvI2cUtilHandle* h) {
         const uint8_t data[] = {1, 2};
         return h->Write(0x13, data, 2);
       },
       "Failed to write 2 bytes to I2C device 0x39 at 0x13. (14)"},
      {[](OrvI2cUtilHandle* h) {
         const uint8_t reg = 0x14;
         return h->Transfer(&reg, 1, nullptr, 0);
       },
       "Failed to perform transfer on I2C device 0x39. (14)"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(c.call(handle.get()), kOrvErrIo) << c.log;
    std::vector<test::LogLine> lines = log.Lines();
    // Exactly one line: a failure must not be reported again by another layer. A length of 1 reads
    // "1 byte", and the single-value Write has a text of its own.
    ASSERT_EQ(lines.size(), 1u) << c.log;
    EXPECT_EQ(lines[0].text, c.log);
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_ERROR);
  }
  // One for each of the five cases. The calls made before Open never reached the bus and are not
  // counted.
  EXPECT_EQ(test::SimI2cTest::Stat("i2c5", "transfer_err_count"), "5");

  chip_.SetSilent(false);
  test::LogCapture log;
  // Makes the next allocation fail. A block write needs a buffer for the register and the data
  // together, so it gives up before anything reaches the chip.
  compat::FailAllocAfter(0);
  EXPECT_EQ(handle->Write(0x13, two, 2), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_TRUE(log.Contains("Failed to allocate write buffer."));
  EXPECT_EQ(chip_.Peek(0x13), 0);

  handle->Close();
  handle->Close();
  handle->Close();
  // Two closes match the two opens. The third is refused with error 12 and leaves the client in
  // place.
  EXPECT_EQ(log.Count("Err 12 closing I2C bus."), 1);
  EXPECT_TRUE(handle->has_client());

  // A bus that no controller owns.
  auto lost = Handle("+/dev/chip/lost\nbus_name=i2c9\nbus_addr=57\nbus_freq_hz=100000\n", "/dev/chip/lost");
  // Init only read the properties; the search for a controller takes place in Open.
  EXPECT_EQ(lost->Open(), kOrvErrNotFound);
  EXPECT_TRUE(log.Contains("Err 7 opening I2C bus, addr 57 freq 100000."));
}

TEST_F(I2cUtilHandleTest, ThreadsSharingAHandleAndABusAreSerialisedAndCounted) {
  auto shared = Handle(kPlainNode, "/dev/chip/plain");
  LoadScript("+/dev/chip/other\nbus_name=i2c5\nbus_addr=57\nbus_freq_hz=100000\n");
  // A second handle for the same chip: it has its own lock and client, so only the bus is shared
  // with the first.
  auto other = OrvMakeReffed<OrvI2cUtilHandle>(kOrvHeapLowPower);
  ASSERT_EQ(other->Init(Node("/dev/chip/other").get()), kOrvErrNone);
  constexpr int kRounds = 200;
  // Each thread uses a register of its own, so the last value written there is known: 199, which
  // still fits a byte.
  auto work = [](OrvI2cUtilHandle* handle, uint8_t reg) {
    for (int i = 0; i < kRounds; ++i) {
      OrvI2cUtilConnection connection{refcount::reffed_ptr<OrvI2cUtilHandle>(handle)};
      ASSERT_TRUE(connection.opened());
      ASSERT_EQ(handle->Write(reg, static_cast<uint8_t>(i)), kOrvErrNone);
      uint8_t value = 0;
      ASSERT_EQ(handle->Read(reg, &value), kOrvErrNone);
    }
  };
  // The bus and its row exist before the threads start.
  ASSERT_EQ(shared->Open(), kOrvErrNone);
  std::thread a(work, shared.get(), uint8_t{0x40});
  std::thread b(work, shared.get(), uint8_t{0x41});
  std::thread c(work, other.get(), uint8_t{0x42});
  // The statistics are read while the counters move.
  for (int i = 0; i < 20; ++i) {
    // The number changes all the time, so only the presence of the row can be checked.
    EXPECT_NE(test::SimI2cTest::Stat("i2c5", "transfer_count"), "<no row>");
  }
  a.join();
  b.join();
  c.join();
  shared->Close();
  EXPECT_EQ(test::SimI2cTest::Stat("i2c5", "transfer_count"), std::to_string(3 * 2 * kRounds));
  // A round sends two bytes for the write and one for the read: 3 threads * 3 bytes * 200 rounds =
  // 1800.
  EXPECT_EQ(test::SimI2cTest::Stat("i2c5", "tx_count"), std::to_string(3 * 3 * kRounds));
  EXPECT_EQ(test::SimI2cTest::Stat("i2c5", "transfer_err_count"), "0");
  EXPECT_EQ(shared->open_count(), 0u);
  EXPECT_EQ(chip_.Peek(0x40), kRounds - 1);
  // One bus, two clients.
  EXPECT_EQ(controller_.Opens().size(), 2u);
}

}  // namespace
}  // namespace orv
