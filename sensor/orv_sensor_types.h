// The sensor type numbers: what kind of sensor a type is and how many values one of its samples
// carries. A driver or a virtual sensor sets one of these as its `sensor_type_`; clients and
// virtual sensors find a sensor by (type, priority). The numbers are this system's own, also where
// the platform's common numbering gives a number another meaning (3 proximity, 6 magnetic field,
// 9 ambient light here). Where chips of one type differ in what they report, the count given is
// per chip.
#pragma once

#include <cstdint>

namespace orv {

using OrvSensorType = uint32_t;

// Acceleration in m/s², x, y, z: 3 values.
inline constexpr OrvSensorType kOrvSensorTypeAccelerometer = 1;
// Angular rate in rad/s, x, y, z: 3 values.
inline constexpr OrvSensorType kOrvSensorTypeGyroscope = 2;
// Proximity (an object near the screen): 1 value (TMD2725), 3 (TCS3701), 15 (TMD3719),
// 16 (TMD3733 and the virtual light and proximity sensor).
inline constexpr OrvSensorType kOrvSensorTypeProximity = 3;
// Barometric pressure: 1 value.
inline constexpr OrvSensorType kOrvSensorTypePressure = 4;
// Temperature of a pressure sensor's die: 1 value.
inline constexpr OrvSensorType kOrvSensorTypePressureTemperature = 5;
// Magnetic field, x, y, z: 3 values.
inline constexpr OrvSensorType kOrvSensorTypeMagneticField = 6;
// Temperature of a magnetometer's die: 1 value.
inline constexpr OrvSensorType kOrvSensorTypeMagnetometerTemperature = 7;
// Temperature of an inertial unit's die: 1 value.
inline constexpr OrvSensorType kOrvSensorTypeImuTemperature = 8;
// Ambient light (lux and the chip's channels): 8 values (TCS3410), 13 (TCS3701), 15 (TMD3719),
// 16 (TCS3720, TMD3733 and the virtual light and proximity sensor).
inline constexpr OrvSensorType kOrvSensorTypeAmbientLight = 9;
// Colour (the light chip's colour channels): 8 values.
inline constexpr OrvSensorType kOrvSensorTypeColor = 10;
// A camera frame's vertical sync: 2 values.
inline constexpr OrvSensorType kOrvSensorTypeCameraVsync = 11;
// Spectral light (one value per spectral channel and derived values): 14 values.
inline constexpr OrvSensorType kOrvSensorTypeSpectralLight = 12;
// Light flicker: 1 value (vd6282); the TCS3410's flicker sensor delivers its data on its own
// channel and has no sample values (0).
inline constexpr OrvSensorType kOrvSensorTypeFlicker = 13;
// Gravity in m/s², x, y, z: 3 values. Requested as an input; no sensor of it is built here.
inline constexpr OrvSensorType kOrvSensorTypeGravity = 22;
// The acceleration the head motion detector reads, x, y, z: 3 values. Requested as an input; no
// sensor of it is built here.
inline constexpr OrvSensorType kOrvSensorTypeHeadMotionAcceleration = 23;
// Motion detected by an inertial unit (an event): 1 value.
inline constexpr OrvSensorType kOrvSensorTypeMotionDetect = 32;
// Stationary detected by an inertial unit (an event): 1 value.
inline constexpr OrvSensorType kOrvSensorTypeStationaryDetect = 33;
// A single tap on the touch panel (a gesture): 6 values.
inline constexpr OrvSensorType kOrvSensorTypeTouchSingleTap = 34;
// A counter of pulses on an interrupt line: 1 value.
inline constexpr OrvSensorType kOrvSensorTypeCounter = 35;
// Temperature of a light sensor's chip: 1 value.
inline constexpr OrvSensorType kOrvSensorTypeLightChipTemperature = 36;
// A hall switch (the lid closed or open): 1 value.
inline constexpr OrvSensorType kOrvSensorTypeHallSwitch = 45;
// Light at the rear of the device: 1 value.
inline constexpr OrvSensorType kOrvSensorTypeRearLight = 46;
// Raw ambient light (the channels before the lux filter): 13 values (TCS3701), 15 (TMD3719).
inline constexpr OrvSensorType kOrvSensorTypeAmbientLightRaw = 54;
// A long press on the touch panel (a gesture): 6 values.
inline constexpr OrvSensorType kOrvSensorTypeTouchLongPress = 55;
// Temperature of an object measured in the infrared: 6 values.
inline constexpr OrvSensorType kOrvSensorTypeInfraredTemperature = 56;
// Proximity measured by the antennas' capacitance (SAR): 5 values.
inline constexpr OrvSensorType kOrvSensorTypeSarProximity = 57;
// Free fall detected by an inertial unit (an event): 1 value.
inline constexpr OrvSensorType kOrvSensorTypeFreeFall = 66;
// Infrared temperature in the chip's extended measuring mode: 6 values.
inline constexpr OrvSensorType kOrvSensorTypeInfraredTemperatureExtended = 67;
// Proximity measured by ultrasound: 8 values.
inline constexpr OrvSensorType kOrvSensorTypeUltrasoundProximity = 68;
// Proximity during a voice call, from the inertial unit and the light sensor: 11 values.
inline constexpr OrvSensorType kOrvSensorTypeVoiceCallProximity = 69;
// Motion state (moving or stationary), from motion and stationary detect: 1 value.
inline constexpr OrvSensorType kOrvSensorTypeMotionState = 70;
// Head motion, from the gyroscope and the acceleration: 14 values.
inline constexpr OrvSensorType kOrvSensorTypeHeadMotion = 71;
// What the light and proximity chip tells the fusion of the two: 8 values.
inline constexpr OrvSensorType kOrvSensorTypeLightProximityFusionInfo = 74;

}  // namespace orv
