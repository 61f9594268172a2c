/*
 * Follows shared memory through the interfaces that hand it around: ashmem regions, native handles
 * carrying their descriptors, gralloc buffers and the xal device that turns a descriptor into a
 * handle. Ownership is the common thread. A cloned handle has descriptors of its own, to be closed
 * before the handle is deleted, and a clone is retained before it is locked, then unlocked before
 * it is released. Different descriptors for one region must still lead to the same memory and the
 * same xal handle.
 */
#include <cutils/ashmem.h>
#include <cutils/native_handle.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hardware/gralloc1.h>
#include <hardware/hardware.h>
#include <sys/mman.h>
#include <ui/GraphicBufferAllocator.h>
#include <ui/GraphicBufferMapper.h>
#include <unistd.h>
#include <xal/libxal.h>

#include <cstring>
#include <string>

#include "compat/orv_compat.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// `err` becomes 0 on success and the call's errno on failure; errno is read just in the failing
// case because a successful call need not clear it. The returned handle means something when `err`
// is 0.
uint32_t Translate(int xal, int fd, int* err) {
  xal_fd_to_handle arg{0, fd};
  errno = 0;
  int rc = xal_device_ioctl(xal, XAL_IOCTL_FD_TO_HANDLE, &arg);
  *err = rc == 0 ? 0 : errno;
  return arg.handle;
}

TEST(SharedMemoryTest, AshmemRegionsAreSizedSharedMemory) {
  int fd = ashmem_create_region("ring", 4096);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ashmem_valid(fd), 1);
  EXPECT_EQ(ashmem_get_size_region(fd), 4096);

  test::TempDir dir;
  int file = open((dir.path() + "/plain").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  if (fcntl(file, F_GET_SEALS) < 0) {  // a temp directory on tmpfs is shared memory too
    EXPECT_EQ(ashmem_valid(file), 0);
  }
  EXPECT_EQ(ashmem_valid(-1), 0);
  close(file);
  close(fd);
}

TEST(SharedMemoryTest, CloneDuplicatesDescriptorsAndCopiesInts) {
  // One descriptor and two ints share the `data` array, descriptors first: data[0] is the
  // descriptor, data[1] and data[2] the ints.
  native_handle_t* h = native_handle_create(1, 2);
  ASSERT_NE(h, nullptr);
  h->data[0] = ashmem_create_region("h", 64);
  h->data[1] = 7;
  h->data[2] = -9;
  native_handle_t* c = native_handle_clone(h);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->numFds, 1);
  EXPECT_EQ(c->numInts, 2);
  EXPECT_NE(c->data[0], h->data[0]);
  EXPECT_EQ(c->data[1], 7);
  EXPECT_EQ(c->data[2], -9);
  // Close shuts the descriptors but keeps the memory, and delete frees the memory without closing
  // anything. Both are needed, in this order.
  EXPECT_EQ(native_handle_close(h), 0);
  EXPECT_EQ(native_handle_delete(h), 0);
  // The clone's descriptor still reaches the region.
  EXPECT_EQ(ashmem_get_size_region(c->data[0]), 64);
  EXPECT_EQ(native_handle_close(c), 0);
  EXPECT_EQ(native_handle_delete(c), 0);
  EXPECT_EQ(native_handle_clone(nullptr), nullptr);
}

TEST(SharedMemoryTest, AllocatedBufferIsSeenThroughARetainedClone) {
  buffer_handle_t h = nullptr;
  uint32_t stride = 0;
  ASSERT_EQ(
      android::GraphicBufferAllocator::get().allocate(300, 1, HAL_PIXEL_FORMAT_BLOB, 1, 0x800003, &h, &stride, "ORV"),
      android::NO_ERROR);
  // A blob is one row of bytes, so the width of 300 is its size and also its stride.
  EXPECT_EQ(stride, 300u);
  void* addr = nullptr;
  ASSERT_EQ(android::GraphicBufferMapper::get().lock(h, 3, android::Rect{0, 0, 300, 1}, &addr), android::NO_ERROR);
  std::memcpy(addr, "shared bytes", 12);

  const hw_module_t* module = nullptr;
  ASSERT_EQ(hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &module), 0);
  gralloc1_device_t* dev = nullptr;
  ASSERT_EQ(gralloc1_open(module, &dev), 0);
  // getFunction returns an untyped function pointer, so each cast must name the signature that
  // belongs to its id.
  auto retain = reinterpret_cast<GRALLOC1_PFN_RETAIN>(dev->getFunction(dev, GRALLOC1_FUNCTION_RETAIN));
  auto release = reinterpret_cast<GRALLOC1_PFN_RELEASE>(dev->getFunction(dev, GRALLOC1_FUNCTION_RELEASE));
  auto lock = reinterpret_cast<GRALLOC1_PFN_LOCK>(dev->getFunction(dev, GRALLOC1_FUNCTION_LOCK));
  auto unlock = reinterpret_cast<GRALLOC1_PFN_UNLOCK>(dev->getFunction(dev, GRALLOC1_FUNCTION_UNLOCK));
  ASSERT_TRUE(retain && release && lock && unlock);
  // A function the device does not offer comes back as null, hence the check on the four above
  // before they are called.
  EXPECT_EQ(dev->getFunction(dev, 1), nullptr);

  native_handle_t* clone = native_handle_clone(h);
  ASSERT_EQ(retain(dev, clone), GRALLOC1_ERROR_NONE);
  void* other = nullptr;
  gralloc1_rect_t region{0, 0, 300, 1};
  // The final -1 is the acquire fence, meaning there is nothing to wait for.
  ASSERT_EQ(lock(dev, clone, 0x60, 0, &region, &other, -1), GRALLOC1_ERROR_NONE);
  // `h` is still locked through the mapper, so bytes written through one mapping are visible
  // through the other without an unlock in between.
  EXPECT_EQ(std::memcmp(other, "shared bytes", 12), 0);
  // Starts at 0 so that the -1 checked below must have been stored by unlock; it means no release
  // fence.
  int32_t fence = 0;
  EXPECT_EQ(unlock(dev, clone, &fence), GRALLOC1_ERROR_NONE);
  EXPECT_EQ(fence, -1);
  // The single lock is used up, so another unlock is refused. Release does the same once the
  // single retain is gone.
  EXPECT_EQ(unlock(dev, clone, &fence), GRALLOC1_ERROR_BAD_HANDLE);
  EXPECT_EQ(release(dev, clone), GRALLOC1_ERROR_NONE);
  EXPECT_EQ(release(dev, clone), GRALLOC1_ERROR_BAD_HANDLE);
  // The clone came from native_handle_clone, so closing and deleting it stays with the test.
  native_handle_close(clone);
  native_handle_delete(clone);
  EXPECT_EQ(gralloc1_close(dev), 0);

  EXPECT_EQ(android::GraphicBufferMapper::get().unlock(h), android::NO_ERROR);
  EXPECT_EQ(android::GraphicBufferAllocator::get().free(h), android::NO_ERROR);
  EXPECT_NE(android::GraphicBufferAllocator::get().free(h), android::NO_ERROR);
}

TEST(SharedMemoryTest, OnlyBlobBuffersAndOnlyTheGrallocModule) {
  buffer_handle_t h = nullptr;
  // The third argument is the format, here 1 in place of HAL_PIXEL_FORMAT_BLOB.
  EXPECT_NE(android::GraphicBufferAllocator::get().allocate(16, 1, 1, 1, 0, &h, nullptr, "ORV"), android::NO_ERROR);
  const hw_module_t* module = nullptr;
  // hw_get_module returns the negative error itself instead of setting errno.
  EXPECT_EQ(hw_get_module("camera", &module), -ENOENT);
}

TEST(SharedMemoryTest, XalTranslatesEachBufferToOneHandle) {
  int xal = xal_device_open(XAL_DEVICE_PATH, O_RDONLY);
  ASSERT_GE(xal, 0);
  int a = ashmem_create_region("a", 128);
  int a2 = fcntl(a, F_DUPFD_CLOEXEC, 0);
  int b = ashmem_create_region("b", 128);
  int err = 0;
  uint32_t ha = Translate(xal, a, &err);
  EXPECT_EQ(err, 0);
  EXPECT_NE(ha, 0u);
  // `a2` is another descriptor number for the region of `a`; the handle follows the region and not
  // the number.
  EXPECT_EQ(Translate(xal, a2, &err), ha);
  EXPECT_NE(Translate(xal, b, &err), ha);

  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  // A pipe end is a valid descriptor but not a buffer, which gives EINVAL. Used as the device
  // itself further down, it gives EBADF.
  Translate(xal, pipes[0], &err);
  EXPECT_EQ(err, EINVAL);
  xal_fd_to_handle arg{0, a};
  errno = 0;
  EXPECT_EQ(xal_device_ioctl(xal, 0x1234, &arg), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(xal_device_ioctl(pipes[0], XAL_IOCTL_FD_TO_HANDLE, &arg), -1);
  // errno still held ENOTTY from the call before, so EBADF can come from this call alone.
  EXPECT_EQ(errno, EBADF);
  close(pipes[0]);
  close(pipes[1]);
  close(a);
  close(a2);
  close(b);
  EXPECT_EQ(xal_device_close(xal), 0);

  compat::SetXalDevicePresent(false);
  errno = 0;
  EXPECT_EQ(xal_device_open(XAL_DEVICE_PATH, O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  // The switch is global; left off, a later test in this process could not open the device.
  compat::SetXalDevicePresent(true);
}

}  // namespace
}  // namespace orv
