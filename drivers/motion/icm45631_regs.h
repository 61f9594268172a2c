// The ICM45631's registers: the addresses of its direct registers, of its indirect registers
// (reached through 0x7C-0x7E) and of the engine's memory, and the fields the driver writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/common/orv_chip_bus.h"

namespace orv::icm45631 {

// ---- Direct registers ----
inline constexpr uint8_t kRegPwrMgmt0 = 0x10;
inline constexpr uint8_t kRegFifoCount = 0x12;
inline constexpr uint8_t kRegFifoData = 0x14;
inline constexpr uint8_t kRegInt1Config0 = 0x16;
inline constexpr uint8_t kRegInt1Config1 = 0x17;
inline constexpr uint8_t kRegInt1Config2 = 0x18;
inline constexpr uint8_t kRegIntStatus0 = 0x19;
inline constexpr uint8_t kRegIntStatus1 = 0x1A;
inline constexpr uint8_t kRegAccelConfig0 = 0x1B;
inline constexpr uint8_t kRegGyroConfig0 = 0x1C;
inline constexpr uint8_t kRegFifoConfig0 = 0x1D;
inline constexpr uint8_t kRegFifoConfig1_0 = 0x1E;
inline constexpr uint8_t kRegFifoConfig1_1 = 0x1F;
inline constexpr uint8_t kRegFifoConfig2 = 0x20;
inline constexpr uint8_t kRegFifoConfig3 = 0x21;
inline constexpr uint8_t kRegFifoConfig4 = 0x22;
inline constexpr uint8_t kRegWomConfig = 0x23;
inline constexpr uint8_t kRegEdmpOdr = 0x27;
inline constexpr uint8_t kRegEdmpCtrl0 = 0x29;
inline constexpr uint8_t kRegEdmpCtrl1 = 0x2A;
inline constexpr uint8_t kRegEdmpBufMgmt = 0x2B;
inline constexpr uint8_t kRegDriveConfig0 = 0x32;
inline constexpr uint8_t kRegDriveConfig1 = 0x33;
inline constexpr uint8_t kRegEdmpMask0 = 0x39;
inline constexpr uint8_t kRegEdmpMask1 = 0x3A;
inline constexpr uint8_t kRegEdmpStatus0 = 0x3B;
inline constexpr uint8_t kRegEdmpStatus1 = 0x3C;
inline constexpr uint8_t kRegWhoAmI = 0x72;
inline constexpr uint8_t kRegTestCtrl = 0x73;
inline constexpr uint8_t kRegIregAddr = 0x7C;  // high byte, then low byte at 0x7D
inline constexpr uint8_t kRegIregData = 0x7E;
inline constexpr uint8_t kRegReset = 0x7F;
inline constexpr uint8_t kWhoAmI = 0xE8;

// Indirect registers and the engine's memory.
inline constexpr uint16_t kIregGyroStrFt = 0x0000;
inline constexpr uint16_t kIregGyroCmosGainFt = 0x0006;
inline constexpr uint16_t kIregAccelScTrims = 0x0012;
inline constexpr uint16_t kIregStcConfigParams1 = 0x0038;
inline constexpr uint16_t kIregStcConfigParams2 = 0x0039;
inline constexpr uint16_t kIregSelfCalParam0 = 0x0040;
inline constexpr uint16_t kIregResults = 0x0044;
inline constexpr uint16_t kIregAccelScNoutX = 0x0048;
inline constexpr uint16_t kIregAccelScNoutY = 0x004C;
inline constexpr uint16_t kIregAccelScNout1Z = 0x0050;
inline constexpr uint16_t kIregAccelScCmosX = 0x0054;
inline constexpr uint16_t kIregAccelScNout2Z = 0x005C;
inline constexpr uint16_t kIregGyroScMeas = 0x0060;
inline constexpr uint16_t kIregLowGParams = 0x013C;
inline constexpr uint16_t kIregSelfCalParam1 = 0x0154;
inline constexpr uint16_t kIregSelfCalParam2 = 0x0158;
inline constexpr size_t kEdmpMemSize = 1216;
inline constexpr uint16_t kIregEdmpIrqAddr = 0xA24F;
inline constexpr uint16_t kIregEdmpSp = 0xA255;
inline constexpr uint16_t kIregTimestampCtrl = 0xA258;
inline constexpr uint16_t kIregEdmpRouting = 0xA271;
inline constexpr uint16_t kIregEdmpTestRouting = 0xA273;
inline constexpr uint16_t kIregWomThreshold = 0xA27E;
inline constexpr uint16_t kIregMisc = 0xA297;
inline constexpr uint16_t kIregSramEnable = 0xA2A7;
inline constexpr uint16_t kIregGyroGain[3] = {0xA476, 0xA482, 0xA48E};
inline constexpr uint16_t kIregGyroAaf = 0xA4A6;
inline constexpr uint16_t kIregGyroLpf = 0xA4AC;
inline constexpr uint16_t kIregAccelGain[3] = {0xA530, 0xA538, 0xA540};
inline constexpr uint16_t kIregAccelAaf = 0xA57B;
inline constexpr uint16_t kIregAccelLpf = 0xA583;

// ---- Fields ----
inline constexpr OrvRegField kAccelMode{kRegPwrMgmt0, 0x03};
inline constexpr OrvRegField kGyroMode{kRegPwrMgmt0, 0x0C};
inline constexpr OrvRegField kAccelOdr{kRegAccelConfig0, 0x0F};
inline constexpr OrvRegField kAccelFullScale{kRegAccelConfig0, 0x70};
inline constexpr OrvRegField kGyroOdr{kRegGyroConfig0, 0x0F};
inline constexpr OrvRegField kGyroFullScale{kRegGyroConfig0, 0xF0};
inline constexpr OrvRegField kFifoDepth{kRegFifoConfig0, 0x3F};
inline constexpr OrvRegField kFifoMode{kRegFifoConfig0, 0xC0};  // 0 off, 2 streaming
inline constexpr OrvRegField kFifoFlush{kRegFifoConfig2, 0x80};
inline constexpr OrvRegField kFifoFlushBit3{kRegFifoConfig2, 0x08};  // written together with the flush
// FIFO_CONFIG3's four enable bits, bit 3 down to bit 0.
inline constexpr OrvRegField kFifoEnable[4] = {
    {kRegFifoConfig3, 0x08}, {kRegFifoConfig3, 0x04}, {kRegFifoConfig3, 0x02}, {kRegFifoConfig3, 0x01}};
inline constexpr OrvRegField kFifoTimestamps{kRegFifoConfig4, 0x02};
inline constexpr OrvRegField kWomEnable{kRegWomConfig, 0x10};
inline constexpr OrvRegField kWomMode[2] = {{kRegWomConfig, 0x08}, {kRegWomConfig, 0x04}};
inline constexpr OrvRegField kWomDuration{kRegWomConfig, 0x03};
inline constexpr OrvRegField kSpiSlewRate{kRegDriveConfig0, 0x0E};
inline constexpr OrvRegField kI3cSlewRate{kRegDriveConfig1, 0x07};
inline constexpr OrvRegField kSoftReset{kRegReset, 0x02};  // reads 1 while the reset runs
inline constexpr OrvRegField kInt1Wom{kRegInt1Config1, 0x0E};
inline constexpr OrvRegField kInt1Engine{kRegInt1Config1, 0x40};
inline constexpr OrvRegField kInt1Config2Bits{kRegInt1Config2, 0x07};  // set to 3
inline constexpr OrvRegField kStatus0Full{kRegIntStatus0, 0x01};
inline constexpr OrvRegField kStatus0Fifo{kRegIntStatus0, 0x03};  // full or threshold
inline constexpr OrvRegField kStatus0DataReady{kRegIntStatus0, 0x04};
inline constexpr OrvRegField kStatus1Wom{kRegIntStatus1, 0x0E};
inline constexpr OrvRegField kStatus1Engine{kRegIntStatus1, 0x40};
inline constexpr OrvRegField kEdmpFreeFall{kRegEdmpCtrl0, 0x20};
inline constexpr OrvRegField kEdmpInit{kRegEdmpCtrl1, 0x02};
inline constexpr OrvRegField kEdmpRun{kRegEdmpCtrl1, 0x40};
// The engine's interrupt masks (1 = masked) and its event status carry the same bits.
inline constexpr OrvRegField kEngineLowG{kRegEdmpMask0, 0x04};
inline constexpr OrvRegField kEngineSelfTestDone{kRegEdmpMask1, 0x04};
inline constexpr OrvRegField kEngineSelfCalDone{kRegEdmpMask1, 0x08};
inline constexpr OrvRegField kEngineMask1Events{kRegEdmpMask1, 0x0F};
inline constexpr OrvRegField kTimestampCtrlBit4{kIregTimestampCtrl, 0x10};    // cleared
inline constexpr OrvRegField kTimestampCtrlEnable{kIregTimestampCtrl, 0x03};  // set to 3
inline constexpr OrvRegField kEdmpAccelDrdyOff{kIregEdmpRouting, 0x01};
inline constexpr OrvRegField kEdmpOnDemandIntOff{kIregEdmpRouting, 0x20};
inline constexpr OrvRegField kEdmpTestIntOff{kIregEdmpTestRouting, 0x20};
inline constexpr OrvRegField kMiscEdmpIdle{kIregMisc, 0x02};
// The results word: byte 0 the self test, byte 1 the self calibration (0 = pass).
inline constexpr OrvRegField kSelfTestAccel{kIregResults, 0x07};
inline constexpr OrvRegField kSelfTestGyro{kIregResults, 0x38};
inline constexpr OrvRegField kSelfCalAccel{kIregResults + 1, 0x03};
inline constexpr OrvRegField kSelfCalGyro{kIregResults + 1, 0x0C};

}  // namespace orv::icm45631
