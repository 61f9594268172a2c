// Stand-in for the version-1 interface of the graphics-buffer module: a device whose functions
// are looked up by descriptor. Buffers are memfd regions named by native handles (one descriptor,
// then the size in two integers).
#pragma once

#include <cutils/native_handle.h>
#include <hardware/hardware.h>
#include <stdint.h>

// Used twice on the way to a device: to find the module with hw_get_module, and again as the id
// its open function checks.
#define GRALLOC_HARDWARE_MODULE_ID "gralloc"

// The one format that Allocate in gralloc.cpp accepts; the buffer's size is then width times
// height in bytes.
constexpr uint32_t HAL_PIXEL_FORMAT_BLOB = 33;

// Zero is success. The allocator and mapper singletons translate these codes to status_t, the
// device functions return them as they are.
enum {
  GRALLOC1_ERROR_NONE = 0,
  GRALLOC1_ERROR_BAD_DESCRIPTOR = 1,
  GRALLOC1_ERROR_BAD_HANDLE = 2,
  GRALLOC1_ERROR_BAD_VALUE = 3,
  GRALLOC1_ERROR_NO_RESOURCES = 5,
  GRALLOC1_ERROR_UNSUPPORTED = 7,
};

// Keys for getFunction. The numbers have gaps, and a value without a function yields null, so
// check the pointer before calling it.
enum {
  GRALLOC1_FUNCTION_CREATE_DESCRIPTOR = 2,
  GRALLOC1_FUNCTION_DESTROY_DESCRIPTOR = 3,
  GRALLOC1_FUNCTION_SET_CONSUMER_USAGE = 4,
  GRALLOC1_FUNCTION_SET_DIMENSIONS = 5,
  GRALLOC1_FUNCTION_SET_FORMAT = 6,
  GRALLOC1_FUNCTION_SET_PRODUCER_USAGE = 7,
  GRALLOC1_FUNCTION_ALLOCATE = 14,
  GRALLOC1_FUNCTION_RETAIN = 15,
  GRALLOC1_FUNCTION_RELEASE = 16,
  GRALLOC1_FUNCTION_LOCK = 18,
  GRALLOC1_FUNCTION_UNLOCK = 20,
};

typedef uint64_t gralloc1_buffer_descriptor_t;

// Holds extents, unlike the mapper's Rect with its right and bottom edges: left 10 and width 20
// end at 30.
typedef struct gralloc1_rect_t {
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
} gralloc1_rect_t;

typedef struct gralloc1_device_t gralloc1_device_t;
// A placeholder type: calling through it without casting to the function's real signature is
// undefined behaviour.
typedef void (*gralloc1_function_pointer_t)();

struct gralloc1_device_t {
  // Must stay the first member, since gralloc1_open and DevClose cast between the two device
  // types.
  hw_device_t common;
  // Null for a descriptor the device does not have.
  gralloc1_function_pointer_t (*getFunction)(gralloc1_device_t* device, int32_t descriptor);
};

// These types must match the functions in gralloc.cpp by hand; the casts hide any mismatch from
// the compiler.
typedef int32_t (*GRALLOC1_PFN_CREATE_DESCRIPTOR)(gralloc1_device_t* device, gralloc1_buffer_descriptor_t* out);
typedef int32_t (*GRALLOC1_PFN_DESTROY_DESCRIPTOR)(gralloc1_device_t* device, gralloc1_buffer_descriptor_t descriptor);
typedef int32_t (*GRALLOC1_PFN_SET_CONSUMER_USAGE)(gralloc1_device_t* device, gralloc1_buffer_descriptor_t descriptor,
                                                   uint64_t usage);
typedef int32_t (*GRALLOC1_PFN_SET_DIMENSIONS)(gralloc1_device_t* device, gralloc1_buffer_descriptor_t descriptor,
                                               uint32_t width, uint32_t height);
typedef int32_t (*GRALLOC1_PFN_SET_FORMAT)(gralloc1_device_t* device, gralloc1_buffer_descriptor_t descriptor,
                                           int32_t format);
typedef int32_t (*GRALLOC1_PFN_SET_PRODUCER_USAGE)(gralloc1_device_t* device, gralloc1_buffer_descriptor_t descriptor,
                                                   uint64_t usage);
// out_buffers needs room for num_descriptors handles.
typedef int32_t (*GRALLOC1_PFN_ALLOCATE)(gralloc1_device_t* device, uint32_t num_descriptors,
                                         const gralloc1_buffer_descriptor_t* descriptors, buffer_handle_t* out_buffers);
typedef int32_t (*GRALLOC1_PFN_RETAIN)(gralloc1_device_t* device, buffer_handle_t buffer);
typedef int32_t (*GRALLOC1_PFN_RELEASE)(gralloc1_device_t* device, buffer_handle_t buffer);
typedef int32_t (*GRALLOC1_PFN_LOCK)(gralloc1_device_t* device, buffer_handle_t buffer, uint64_t producer_usage,
                                     uint64_t consumer_usage, const gralloc1_rect_t* access_region, void** out_data,
                                     int32_t acquire_fence);
typedef int32_t (*GRALLOC1_PFN_UNLOCK)(gralloc1_device_t* device, buffer_handle_t buffer, int32_t* out_release_fence);

// A failed open leaves *device unwritten, so look at the result first.
inline int gralloc1_open(const hw_module_t* module, gralloc1_device_t** device) {
  return module->methods->open(module, GRALLOC_HARDWARE_MODULE_ID, reinterpret_cast<hw_device_t**>(device));
}

// The device is deleted here, but buffers and descriptors stay in the process-wide tables.
inline int gralloc1_close(gralloc1_device_t* device) { return device->common.close(&device->common); }
