#include "sim/orv_sim_sx932x.h"

namespace orv {

namespace {

// The registers a reset returns to their defaults (the interrupt source, mask, scan period, phase
// control, configuration, AFE, thresholds and sensor selection).
constexpr uint8_t kResetRegs[] = {0x00, 0x05, 0x10, 0x11, 0x23, 0x24, 0x26, 0x27, 0x29, 0x2A,
                                  0x2D, 0x30, 0x31, 0x34, 0x36, 0x37, 0x60};

}  // namespace

OrvSimSx932x::OrvSimSx932x(uint8_t id) {
  // The scan period code of 100 ms.
  defaults_[kRegScanPeriod] = 0x16;
  for (uint8_t reg : kResetRegs) {
    SetResetValue(reg, defaults_[reg]);
  }
  SetResetValue(kRegWhoAmI, id);
  SetReadOnlyMask(kRegWhoAmI, 0xFF);
  // The chip keeps the scan period's low 5 bits.
  SetReadOnlyMask(kRegScanPeriod, 0xE0);
  SetReadOnlyMask(kRegStat0, 0xFF);
  // The source reads what is pending and clears it.
  SetReadHook(kRegIrqSrc, [this](Regs& regs, uint8_t reg) {
    const auto pending = static_cast<uint8_t>(regs[reg] | events_.exchange(0));
    regs[reg] = 0;
    return pending;
  });
  SetWriteHook(kRegReset, [this](Regs& regs, uint8_t, uint8_t value) {
    if (value != kResetCommand) {
      return;
    }
    for (uint8_t reg : kResetRegs) {
      regs[reg] = defaults_[reg];
    }
    regs[kRegIrqSrc] = kIrqReset;
  });
  for (uint8_t reg = kRegData; reg < kRegData + 8; reg++) {
    SetReadHook(reg, [this](Regs& regs, uint8_t r) {
      OrvLockGuard lock(data_mutex_);
      const Phase& p = phases_[regs[kRegSensorSel] & 0x03];
      const uint8_t bytes[8] = {static_cast<uint8_t>(p.use >> 8),  static_cast<uint8_t>(p.use),
                                static_cast<uint8_t>(p.avg >> 8),  static_cast<uint8_t>(p.avg),
                                static_cast<uint8_t>(p.diff >> 8), static_cast<uint8_t>(p.diff),
                                p.offset[0],                       p.offset[1]};
      return bytes[r - kRegData];
    });
  }
}

void OrvSimSx932x::SetPhase(uint32_t phase, const Phase& data) {
  OrvLockGuard lock(data_mutex_);
  phases_[phase & 0x03] = data;
}

bool OrvSimSx932x::Event(uint8_t irq_bits) {
  // Latched whatever the mask says, as the chip's source register does.
  events_.fetch_or(irq_bits);
  if ((Peek(kRegIrqMsk) & irq_bits) == 0 || !Running()) {
    return false;
  }
  SetIrq(true);
  return true;
}

}  // namespace orv
