// Stand-in for the Android hardware module loader. The one module here is the graphics-buffer
// module "gralloc" (hardware/gralloc1.h), on memfd buffers.
#pragma once

#include <stdint.h>

struct hw_module_t;

typedef struct hw_device_t {
  uint32_t tag;
  uint32_t version;
  struct hw_module_t* module;
  int (*close)(struct hw_device_t* device);
} hw_device_t;

typedef struct hw_module_methods_t {
  int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
} hw_module_methods_t;

typedef struct hw_module_t {
  uint32_t tag;
  uint16_t module_api_version;
  uint16_t hal_api_version;
  const char* id;
  const char* name;
  const char* author;
  hw_module_methods_t* methods;
} hw_module_t;

extern "C" {
// 0 and the module, or -ENOENT for an unknown id.
int hw_get_module(const char* id, const struct hw_module_t** module);
}
