// The VD6282's flicker: the capture's start, stop and automatic gain, its data from the PDM
// stand-in's interrupt to the flicker sensor's clients.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "drivers/common/orv_chip_log.h"
#include "drivers/light/vd6282_device.h"
#include "drivers/light/vd6282_parts.h"

namespace orv {

// Runs the flicker capture from start to stop. EnableFlicker makes the data channel, then either
// starts the capture at once or begins a gain search, which OnPdmInterrupt advances by one step
// per interrupt. When flicker_steps_ falls below zero, that handler announces the sample format
// and restarts the capture; later interrupts move samples through the channel to SendFlickerData
// and the flicker sensor. A set channel_ marks flicker as on, and flicker_count_ gathers the bytes
// that PollFlicker reports.
ORV_CHIP_LOG_MODULE(kVd6282Driver);

// ---- The flicker data channel ----

// ---- Flicker ----

bool Vd6282Device::CaptureTest() const {
  switch (flicker_mode_) {
    case 1:
    case 2:
      return true;
    case 3:
      // In mode 3 the answer depends on the current channel, which the gain search may switch, so
      // it has to be asked after the search has settled.
      return flicker_channel_ != flicker_fallback_;
    default:
      return false;
  }
}

uint32_t Vd6282Device::CaptureRateHz() const {
  if (flicker_mode_ == 1) {
    // 768 chunk bits give 3'072'000 / 768 = 4000 Hz; a chunk size of 0 yields rate 0 instead of a
    // division by zero.
    return direct_chunk_bits_ != 0 ? static_cast<uint32_t>(vd6282_parts::kDirectClockHz / direct_chunk_bits_) : 0;
  }
  return normal_rate_hz_;
}

// Needs channel_ to exist, and runs before the StartFlicker that begins the real capture, so the
// format goes out ahead of the samples it describes.
void Vd6282Device::PrepareFlickerDataCapture() {
  const bool direct = flicker_mode_ == 1;
  channel_->set_direct(direct);
  // The high-pass window (hpf_wc) and the sample upshift are not applied to the samples.
  const OrvFlickerFormat format{CaptureRateHz(), static_cast<OrvMsgFlickerFormatSampleWidth>(direct ? 2 : 4),
                                static_cast<uint8_t>(direct ? 0 : 8), 0};
  if (flicker_) {
    flicker_.get()->SendFormatMsg(format);
  }
  flicker_count_ = 0;
}

OrvErr Vd6282Device::EnableFlicker() {
  // An existing channel means flicker is already on, so a repeated call changes nothing.
  if (channel_) {
    return kOrvErrNone;
  }
  channel_ = OrvMakeReffed<Vd6282FlickerDataChannel>(kOrvHeapMain, this, capture_.get());
  if (!channel_) {
    ORV_CHIP_LOGE("Failed to allocate flicker channel.");
    return kOrvErrNoMem;
  }
  OrvErr err;
  if (flicker_auto_gain_) {
    err = FlickerAutoGainStart();
  } else {
    PrepareFlickerDataCapture();
    err = StartFlicker(CaptureTest());
  }
  if (err != kOrvErrNone) {
    // The first failure is the answer; the undoing logs its own.
    (void)StopFlicker();
    EndFlicker();
  }
  return err;
}

OrvErr Vd6282Device::DisableFlicker() {
  OrvErr err = StopFlicker();
  EndFlicker();
  return err;
}

void Vd6282Device::EndFlicker() {
  if (capture_) {
    capture_->Stop();
  }
  if (channel_) {
    // A direct block that is not yet full still sits in the channel and would be lost with it, so
    // it goes out first, with a saturation count of 0.
    if (channel_->direct()) {
      channel_->DirectModeFlush(0);
    }
    channel_ = nullptr;
  }
  // The next spectral poll still leaves the flicker channel out.
  flicker_stopped_ = true;
}

OrvErr Vd6282Device::StartFlicker(bool test) {
  const uint8_t ch = flicker_channel_;
  const uint8_t dtest =
      test ? static_cast<uint8_t>(kDtestSelection.Prep(direct_sel_dig_test_reg_) | kDtestChannel.Prep(ch))
           : vd6282_parts::kDtestOff;
  // Two lines name the value they write, before the error's %d.
  char rst_line[64];
  // The doubled percent sign leaves a plain %d in the buffer, which then serves as a format
  // itself. Both buffers must live until WriteSteps has returned.
  std::snprintf(rst_line, sizeof(rst_line), "Failed to set DC_NORMAL_RST_DURATION = 0x%x (err:%%d)",
                dc_normal_rst_duration_reg_);
  char dtest_line[64];
  std::snprintf(dtest_line, sizeof(dtest_line), "Failed to set DTEST_SELECTION = 0x%x (err:%%d)", dtest);
  const OrvRegStep steps[] = {
      {static_cast<uint32_t>(kRegSelPd + ch), sel_pd_, "Failed to write SEL_PD register. (%d)"},
      {kRegFlickerEnable, vd6282_parts::FlickerEnableValue(ch), "Failed to enable flicker. (%d)"},
      {kRegGpio1, vd6282_parts::kGpio1PdmOutput, "Failed to configure GPIO1 for PDM output. (%d)"},
      {kRegDcNormalRstDuration, dc_normal_rst_duration_reg_, rst_line},
      {kRegDtest, dtest, dtest_line},
      {kRegGpio2, vd6282_parts::kGpio2Input, "Failed to configure GPIO2 for input. (%d)"},
  };
  OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  // The capture starts last, and only when the register writes succeeded.
  if (err == kOrvErrNone) {
    const OrvPdmCapture::Config config{flicker_mode_ == 1, CaptureRateHz()};
    // The context is cast to OrvChipDevice before it becomes a void pointer, because
    // OnPdmInterrupt passes it on untouched to OrvChipDevice::OnInterrupt.
    err =
        vd6282_parts::Logged("%sFailed to start the PDM capture. (%d)",
                             capture_->Start(config, &Vd6282Device::OnPdmInterrupt, static_cast<OrvChipDevice*>(this)));
  }
  return err;
}

OrvErr Vd6282Device::StopFlicker() {
  if (capture_) {
    capture_->Stop();
  }
  // This picks the SEL_PD register to restore, so flicker_channel_ must still be the channel that
  // was started; the gain search switches it only after this call.
  const uint8_t ch = flicker_channel_;
  const OrvRegStep steps[] = {
      {kRegFlickerEnable, 0, "Failed to disable flicker. (%d)"},
      {kRegDtest, 0, "Failed to clear DTEST_SELECTION. (%d)"},
      {kRegGpio1, 0, "Failed to clear GPIO1_DRV_CFG. (%d)"},
      {static_cast<uint32_t>(kRegSelPd + ch), vd6282_parts::kSelPdBringUp[ch], "Failed to write SEL_PD register. (%d)"},
  };
  return bus().WriteSteps(steps, kOrvChipLogPrefix);
}

OrvErr Vd6282Device::FlickerAutoGainStart() {
  flicker_channel_ = flicker_primary_;
  flicker_gain_idx_ = Vd6282AlsGain::kFirstNormal;
  flicker_steps_ = 4;
  pending_gain_idx_[flicker_channel_] = flicker_gain_idx_;
  OrvErr err = ApplyPendingGains(static_cast<uint8_t>(1u << flicker_channel_));
  return err != kOrvErrNone ? err : StartFlicker(false);
}

OrvErr Vd6282Device::FlickerAutoGainRun(uint16_t saturation_count) {
  OrvErr err = StopFlicker();
  if (err != kOrvErrNone) {
    return err;
  }
  const int s = flicker_steps_;
  const int64_t x = static_cast<int64_t>(flicker_gain_idx_);
  const bool sat = saturation_count >= 3;
  int64_t next;
  // A larger index is a lower gain. With 4, 3, 2 and 1 steps left the index moves by 8, 4, 2 and
  // 1, and the last run, at 0, can only add 1. At index 12 with 3 steps left, a count of 3 leads
  // to 16 and a count of 2 to 8. Below index 4 moves are by 1, and an unsaturated 4 goes to 3.
  if (s != 0) {
    const int64_t delta = x < 4 ? 1 : int64_t{1} << (s - 1);
    next = sat ? x + delta : x == 4 ? 3 : std::max<int64_t>(x - delta, 0);
  } else {
    next = sat ? x + 1 : x;
  }
  next = std::max<int64_t>(std::min<int64_t>(next, static_cast<int64_t>(flicker_lowest_idx_)),
                           static_cast<int64_t>(flicker_highest_idx_));
  flicker_gain_idx_ = static_cast<uint64_t>(next);
  // Reaching the lowest gain on the primary channel restarts the step count on the fallback, from
  // the same index. The test for the primary channel keeps this from happening twice in one
  // search.
  if (flicker_gain_idx_ == flicker_lowest_idx_ && flicker_channel_ == flicker_primary_ &&
      flicker_fallback_ != flicker_primary_) {
    flicker_channel_ = flicker_fallback_;
    flicker_steps_ = 4;
    ORV_CHIP_LOGI("Switch flicker channel to fallback %d", flicker_channel_);
  } else {
    flicker_steps_ = static_cast<int16_t>(s - 1);
  }
  pending_gain_idx_[flicker_channel_] = flicker_gain_idx_;
  err = ApplyPendingGains(static_cast<uint8_t>(1u << flicker_channel_));
  if (err != kOrvErrNone) {
    return err;
  }
  // Below zero the capture is left stopped, since OnPdmInterrupt restarts it with the final format
  // and test setting.
  return flicker_steps_ < 0 ? kOrvErrNone : StartFlicker(false);
}

void Vd6282Device::OnPdmInterrupt(void* ctx, const OrvTimestamp& ts) { OrvChipDevice::OnInterrupt(ctx, ts); }

void Vd6282Device::InterruptTask(uint64_t) { OnPdmInterrupt(); }

void Vd6282Device::OnPdmInterrupt() {
  if (gone_ || !channel_) {
    return;
  }
  vd6282_parts::PowerVote vote;
  if (bus().Acquire() != kOrvErrNone) {
    ORV_CHIP_LOGE("Bus connection failed.");
    return;
  }
  uint16_t count = 0;
  uint8_t b[2] = {};
  OrvErr err = bus().Read(kRegFlicker, b, sizeof(b));
  if (err == kOrvErrNone) {
    // The high byte comes first: bytes 1 and 2 make 258.
    count = static_cast<uint16_t>(b[0] << 8 | b[1]);
  } else {
    ORV_CHIP_LOGE("Error getting flicker saturation count (err:%d)", static_cast<int>(err));
  }
  if (!flicker_auto_gain_ || flicker_steps_ < 0) {
    const uint64_t before = channel_->offset();
    if (channel_->direct()) {
      channel_->TransferDirectMode(count);
    } else {
      channel_->TransferNormalMode(count);
    }
    flicker_count_ += static_cast<uint32_t>(channel_->offset() - before);
  } else {
    err = FlickerAutoGainRun(count);
    if (err == kOrvErrNone && flicker_steps_ < 0) {
      PrepareFlickerDataCapture();
      err = StartFlicker(CaptureTest());
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Flicker gain search failed. (%d)", static_cast<int>(err));
    }
  }
  bus().Release();
  // Paces consecutive interrupts.
  OrvSleepNs(vd6282_parts::kPdmPaceNs);
}

void Vd6282Device::SendFlickerData(uint64_t offset, const uint8_t* data, size_t length, uint16_t saturation) {
  if (!flicker_) {
    return;
  }
  uint64_t sent = 0;
  // Both stay 0 if nothing is counted, and the sensor reports only this call's share, so the
  // device's totals can simply add them.
  uint64_t dropped = 0;
  flicker_.get()->ProcessFlickerData(offset, data, length, saturation, static_cast<uint8_t>(1u << flicker_channel_),
                                     GetNominalGain(flicker_channel_), &sent, &dropped);
  CountDataSent(sent);
  CountDataDropped(dropped);
}

void Vd6282Device::PollFlicker(uint64_t now_ns) {
  const uint32_t bytes = flicker_count_;
  flicker_count_ = 0;
  if (flicker_) {
    flicker_.get()->OnFlickerCount(bytes, now_ns);
  }
}

}  // namespace orv
