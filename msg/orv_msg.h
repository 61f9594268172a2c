// The message catalogue: envelope kinds, message types, event types and server identifiers.
// Every number here is fixed by the peers (the co-processor and the other processes), so none of
// them may change. The tables themselves are in msg/orv_msg.fbs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg/orv_msg_generated.h"

namespace orv {

// Envelope kinds (`OrvMsg.type`).
using OrvMsgType = uint32_t;
constexpr OrvMsgType kOrvMsgTypeReq = 1;
constexpr OrvMsgType kOrvMsgTypeResp = 2;
constexpr OrvMsgType kOrvMsgTypeFrag = 3;
constexpr OrvMsgType kOrvMsgTypeBatch = 4;
constexpr OrvMsgType kOrvMsgTypeEvent = 5;
constexpr OrvMsgType kOrvMsgTypeTest = 7;
constexpr OrvMsgType kOrvMsgTypeRaw = 9;  // data is a compact sample batch, not a FlatBuffers buffer
// Kinds below this value may have a handler registered with the transport manager.
constexpr OrvMsgType kOrvMsgTypeCount = 10;

// Result code carried in a response header (`OrvMsgResp.err`): an OrvErr.
using OrvMsgReqErr = uint32_t;

// Event types (`OrvMsgEvent.type`).
using OrvMsgEventType = uint32_t;
constexpr OrvMsgEventType kOrvMsgEventTypeFlushShMem = 2;
constexpr OrvMsgEventType kOrvMsgEventTypeFlickerData = 4;
constexpr OrvMsgEventType kOrvMsgEventTypePavo = 5;
constexpr OrvMsgEventType kOrvMsgEventTypeShMemFifoDataReady = 6;
constexpr OrvMsgEventType kOrvMsgEventTypeShMemFifoHeadChanged = 7;
constexpr OrvMsgEventType kOrvMsgEventTypeSensorActiveState = 12;
constexpr OrvMsgEventType kOrvMsgEventTypeFlickerFormat = 13;

// `OrvMsgFlickerFormat.sample_width`: bytes per uncompressed sample, or the delta-coded stream.
using OrvMsgFlickerFormatSampleWidth = uint8_t;
constexpr OrvMsgFlickerFormatSampleWidth kOrvFlickerSampleWidth1 = 1;
constexpr OrvMsgFlickerFormatSampleWidth kOrvFlickerSampleWidth2 = 2;
constexpr OrvMsgFlickerFormatSampleWidth kOrvFlickerSampleWidth3 = 3;
constexpr OrvMsgFlickerFormatSampleWidth kOrvFlickerSampleWidth4 = 4;
constexpr OrvMsgFlickerFormatSampleWidth kOrvFlickerSampleCompressed1 = 6;

// `Vd6282MsgAccessReqResp.access` and `.param`.
using Vd6282MsgAccess = uint8_t;
constexpr Vd6282MsgAccess kVd6282AccessGet = 0;
constexpr Vd6282MsgAccess kVd6282AccessSet = 1;
using Vd6282MsgParam = uint8_t;
constexpr Vd6282MsgParam kVd6282ParamExposureTime = 0;
constexpr Vd6282MsgParam kVd6282ParamFlickerFreqMetrics = 1;
constexpr Vd6282MsgParam kVd6282ParamFlickerSaturation = 2;
constexpr Vd6282MsgParam kVd6282ParamFlickerChannel = 3;
constexpr Vd6282MsgParam kVd6282ParamChannelGain = 4;
constexpr Vd6282MsgParam kVd6282ParamFlickerPedestal = 5;
constexpr Vd6282MsgParam kVd6282ParamSamplingPeriod = 6;
constexpr Vd6282MsgParam kVd6282ParamChipRegister = 7;
constexpr Vd6282MsgParam kVd6282ParamChipUid = 8;
constexpr Vd6282MsgParam kVd6282ParamSpareFlag = 9;
constexpr Vd6282MsgParam kVd6282ParamTorchLightState = 10;
constexpr Vd6282MsgParam kVd6282ParamSpectralAutoGain = 11;
constexpr Vd6282MsgParam kVd6282ParamFlickerAutoGain = 12;
constexpr Vd6282MsgParam kVd6282ParamFlickerNominalGain = 13;
constexpr Vd6282MsgParam kVd6282ParamApplyFactoryCal = 14;

// Message types (`OrvMsgReq.req_type`, `OrvMsgResp.resp_type`).
using OrvReqType = uint32_t;
constexpr OrvReqType kOrvReqTypeEcho = 1;
constexpr OrvReqType kOrvReqTypeStatGetRows = 2;
constexpr OrvReqType kOrvReqTypeGetServer = 3;
constexpr OrvReqType kOrvReqTypeSensorInfo = 4;
constexpr OrvReqType kOrvReqTypeSensorList = 5;
constexpr OrvReqType kOrvReqTypeSpiTransfer = 6;
constexpr OrvReqType kOrvReqTypeI2cTransfer = 7;
constexpr OrvReqType kOrvReqTypeStartSampling = 8;
constexpr OrvReqType kOrvReqTypeStopSampling = 9;
constexpr OrvReqType kOrvReqTypeReconfigSampling = 10;
constexpr OrvReqType kOrvReqTypeSyncTime = 11;  // "SYNC_TIME"
constexpr OrvReqType kOrvReqTypeFlushSamples = 14;
constexpr OrvReqType kOrvReqTypeRegSampleChannel = 15;
constexpr OrvReqType kOrvReqTypeUnregSampleChannel = 16;
constexpr OrvReqType kOrvReqTypeSetSampleTransform = 17;
constexpr OrvReqType kOrvReqTypeClrSampleTransform = 18;
constexpr OrvReqType kOrvReqTypeSelfTest = 19;
constexpr OrvReqType kOrvReqTypeUsbChargingCurrent = 20;
constexpr OrvReqType kOrvReqTypeRegistryGet = 21;
constexpr OrvReqType kOrvReqTypeRegistrySet = 22;
constexpr OrvReqType kOrvReqTypeRegistryRemove = 23;
constexpr OrvReqType kOrvReqTypeRegistryLoadScript = 24;
constexpr OrvReqType kOrvReqTypeGetTime = 25;  // "GET_TIME"
constexpr OrvReqType kOrvReqTypeTest = 26;
constexpr OrvReqType kOrvReqTypeRegistryProdScript = 27;
constexpr OrvReqType kOrvReqTypeGetSampleTransform = 28;
constexpr OrvReqType kOrvReqTypeStatList = 29;
constexpr OrvReqType kOrvReqTypeStatReset = 30;
constexpr OrvReqType kOrvReqTypeDmaWrite = 31;
constexpr OrvReqType kOrvReqTypePavo = 32;
constexpr OrvReqType kOrvReqTypeShMemTransportInit = 33;
constexpr OrvReqType kOrvReqTypeShMemTransportDeinit = 34;
constexpr OrvReqType kOrvReqTypeDebugGetBuffer = 35;
constexpr OrvReqType kOrvReqTypeReportSensorActiveStateChanges = 37;  // "REPORT_SENSOR_ACTIVE_STATE_CHANGES"
constexpr OrvReqType kOrvReqTypeContextEvent = 300;
constexpr OrvReqType kOrvReqTypeStartSampleInjection = 800;
constexpr OrvReqType kOrvReqTypeStopSampleInjection = 801;
constexpr OrvReqType kOrvReqTypeSampleInjection = 802;
constexpr OrvReqType kOrvReqTypeSampleInjectionStatus = 803;
constexpr OrvReqType kOrvReqTypeSampleInjectionRepeated = 804;
// Type 1001 means one thing to the spectral sensors and another to the display information
// server; the addressed server decides.
constexpr OrvReqType kOrvReqTypeSpectralAccess = 1001;
constexpr OrvReqType kOrvReqTypeDisplayInfo = 1001;
constexpr OrvReqType kOrvReqTypeGetSensorListStatus = 1007;

// Handle of the server manager's own server; it has no identifier.
constexpr uint32_t kOrvServerMgrHandle = 1;

// A 16-byte server identifier, compared bytewise.
struct OrvUuid {
  uint8_t bytes[16];

  friend bool operator==(const OrvUuid& a, const OrvUuid& b);
};

// Room for the text form "xxxxxxxx-xxxxxxxx-xxxxxxxx-xxxxxxxx" and its terminating 0.
constexpr size_t kOrvUuidTextSize = 36;
// Writes the identifier as four 32-bit words, each read little-endian from bytes 0-3, 4-7, 8-11
// and 12-15, printed with "%08x-%08x-%08x-%08x". `size` of at least kOrvUuidTextSize holds it all.
void OrvUuidToText(const OrvUuid& id, char* out, size_t size);

// An identifier from its 16 bytes in order, two lower-case hex digits each.
constexpr OrvUuid OrvUuidFromHex(const char (&hex)[33]) {
  auto digit = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  OrvUuid id{};
  for (int i = 0; i < 16; ++i) {
    id.bytes[i] = static_cast<uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  }
  return id;
}

// "Registry"
inline constexpr OrvUuid kOrvRegistryServerUuid = OrvUuidFromHex("d76a14cc264deea1c6406f8b461682c0");
// "Sensor Manager"
inline constexpr OrvUuid kOrvSensorMgrServerUuid = OrvUuidFromHex("6b31cbf0744a14a1d4e8ae8a3e09fc4d");
// "Statistics"
inline constexpr OrvUuid kOrvStatServerUuid = OrvUuidFromHex("cf79f8eaee434740535220b6b973febf");
// "Sample event channel"
inline constexpr OrvUuid kOrvSampleEventChannelServerUuid = OrvUuidFromHex("ca185f2c64426f9543d22783b36ee139");
// "Shared memory transport manager"
inline constexpr OrvUuid kOrvShMemTransportMgrServerUuid = OrvUuidFromHex("fa8e2a84234a79376879369cc51aa914");
// "Event Hub Server"
inline constexpr OrvUuid kOrvEventHubServerUuid = OrvUuidFromHex("ee3892be4b4a007a4e5f4698c7dd80a2");
// "Debug"
inline constexpr OrvUuid kOrvDebugServerUuid = OrvUuidFromHex("2e11e7bb654d5fc770c2e1bcd3cc7960");
// "Pavo"
inline constexpr OrvUuid kOrvPavoServerUuid = OrvUuidFromHex("ae756f064c4f5a3bbcc39f8da106efc3");
// "Test Services"
inline constexpr OrvUuid kOrvTestServerUuid = OrvUuidFromHex("bba087e8c9436d215c6cbc9447396f59");
// "DMA"
inline constexpr OrvUuid kOrvDmaServerUuid = OrvUuidFromHex("d1601cffab4decfba96f09b6c254bd06");
// "I2C bus"
inline constexpr OrvUuid kOrvI2cBusServerUuid = OrvUuidFromHex("4a8d104be9431372b63a6f9da013ac2d");
// "SPI bus"
inline constexpr OrvUuid kOrvSpiBusServerUuid = OrvUuidFromHex("38e8905b80486e17872abebda95fcc31");
// "Display Info Server"
inline constexpr OrvUuid kOrvDisplayInfoServerUuid = OrvUuidFromHex("a88ec62410402aedcab9a5aad6a2eed2");
// "TBN Server"
inline constexpr OrvUuid kOrvTbnServerUuid = OrvUuidFromHex("8bc3bdd3ea498ac0d44b7c89e12dd9a3");
// the co-processor's time server
inline constexpr OrvUuid kOrvTimeServerUuid = OrvUuidFromHex("8bb81b18254c299f0a45deb4d8cbc541");

}  // namespace orv
