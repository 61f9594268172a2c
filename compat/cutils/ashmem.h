// Stand-in for Android's anonymous shared memory, on memfd regions.
#pragma once

#include <stddef.h>

extern "C" {
// A new region of `size` bytes; the descriptor, or -1 with errno set.
int ashmem_create_region(const char* name, size_t size);
// 1 when `fd` is a shared-memory region, 0 otherwise.
int ashmem_valid(int fd);
// The region's size, or -1 with errno set.
int ashmem_get_size_region(int fd);
}
