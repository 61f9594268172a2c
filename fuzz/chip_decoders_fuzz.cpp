// Feeds arbitrary bytes to the chip decoders that are functions of their bytes alone: touch
// reports and events (FT3658, S3908, S6SY79X), the echo controllers' gesture events and the
// FTM5's coordinate reply, the inertial units' FIFO words (the ICM45631 packet, the ST tagged
// word, the BMI160's axis words), the ICP20100 FIFO sample, the SPL07003 coefficients and the
// MLX90632 calibration constants and the temperatures computed from them. The first byte chooses
// the decoder, the second is a parameter where one takes it (mm2px, the gyroscope half of a
// packet, a point count); the rest fills a buffer of exactly the decoder's size (zeros where the
// input is short), so a read past it is seen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drivers/common/orv_imu_util.h"
#include "drivers/misc/icp20100_device.h"
#include "drivers/misc/mlx90632_device.h"
#include "drivers/misc/spl07003_device.h"
#include "drivers/motion/icm45631_device.h"
#include "drivers/motion/st_imu_fifo.h"
#include "drivers/touch/fst2_device.h"
#include "drivers/touch/ft3658_device.h"
#include "drivers/touch/ftm5_device.h"
#include "drivers/touch/s3908_protocol.h"
#include "drivers/touch/s6sy79x_device.h"
#include "fuzz/orv_fuzz_support.h"

namespace {

// `size` bytes on the heap from `data`, zero-padded; freed by the caller.
uint8_t* Buffer(const uint8_t* data, size_t have, size_t size) {
  auto* buf = static_cast<uint8_t*>(std::malloc(size));
  if (buf == nullptr) {
    std::abort();
  }
  std::memset(buf, 0, size);
  std::memcpy(buf, data, have < size ? have : size);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const uint8_t which = data[0] % 14;
  const uint8_t param = data[1];
  data += 2;
  size -= 2;
  orv::touch::Sample sample{};
  switch (which) {
    case 0: {
      uint8_t* b = Buffer(data, size, orv::ft3658::kReportSize);
      (void)orv::ft3658::DecodeReport(b, param, &sample);
      std::free(b);
      break;
    }
    case 1: {
      uint8_t* b = Buffer(data, size, orv::s3908::kHeaderSize);
      (void)orv::s3908::ParseHeader(b);
      std::free(b);
      break;
    }
    case 2: {
      uint8_t* b = Buffer(data, size, orv::s3908::kReportSize);
      (void)orv::s3908::DecodeReport(b);
      std::free(b);
      break;
    }
    case 3: {
      uint8_t* b = Buffer(data, size, orv::s6sy79x::kEventSize);
      orv::s6sy79x::DecodePackedLongPress(b, param, &sample);
      std::free(b);
      break;
    }
    case 4: {
      uint8_t* b = Buffer(data, size, orv::s6sy79x::kCoordinateSize);
      orv::s6sy79x::DecodeCoordinates(b, param, &sample);
      std::free(b);
      break;
    }
    case 5: {
      uint8_t* b = Buffer(data, size, orv::icp20100::kSampleBytes);
      (void)orv::icp20100::DecodeSample(b, 0);
      std::free(b);
      break;
    }
    case 6: {
      uint8_t* b = Buffer(data, size, orv::spl07003::Coefficients::kSize);
      (void)orv::spl07003::Coefficients::Decode(b);
      std::free(b);
      break;
    }
    case 7: {
      uint8_t* b = Buffer(data, size, orv::icm45631::Icm45631Device::kPacketSize);
      orv::icm45631::Icm45631Sample packet{};
      orv::icm45631::DecodeFifoPacket(b, (param & 1) != 0, 0, &packet);
      std::free(b);
      break;
    }
    case 8: {
      uint8_t* b = Buffer(data, size, orv::StImuFifo::kWordSize);
      (void)orv::DecodeStImuFifoWord(b);
      std::free(b);
      break;
    }
    case 9: {
      constexpr size_t kAxisWords = 6;
      uint8_t* b = Buffer(data, size, kAxisWords);
      float values[3];
      orv::OrvImuWordsToSi(b, 1.0f, values, 3);
      std::free(b);
      break;
    }
    case 10: {
      uint8_t* b = Buffer(data, size, orv::touch::kEchoEventSize);
      uint32_t code = 0;
      orv::fst2::DecodeGestureEvent(b, &code, &sample);
      std::free(b);
      break;
    }
    case 11: {
      uint8_t* b = Buffer(data, size, orv::touch::kEchoEventSize);
      orv::ftm5::DecodeLongPressEvent(b, sample.data);
      std::free(b);
      break;
    }
    case 12: {
      const uint8_t count = static_cast<uint8_t>(1 + param % orv::ftm5::Device::kMaxPoints);
      uint8_t* b = Buffer(data, size, 4 + 4 * static_cast<size_t>(count));
      orv::ftm5::DecodeCoordinateReply(b, count, &sample.data[0], &sample.data[1]);
      std::free(b);
      break;
    }
    default: {
      // The constants, then the normal and extended words, as the device reads them.
      using Device = orv::mlx90632::Mlx90632Device;
      constexpr size_t kWords = 6 + 8;
      constexpr size_t kTotal = Device::kCalibrationBytes + Device::kCustomerBytes + 2 * kWords;
      uint8_t* b = Buffer(data, size, kTotal);
      orv::mlx90632::Constants c{};
      Device::DecodeCalibration(b, &c);
      Device::DecodeCustomer(b + Device::kCalibrationBytes, &c);
      int16_t words[kWords];
      std::memcpy(words, b + Device::kCalibrationBytes + Device::kCustomerBytes, sizeof(words));
      (void)Device::NormalTemperatures(c, words, param);
      (void)Device::ExtendedTemperatures(c, words + 6);
      std::free(b);
      break;
    }
  }
  return 0;
}
