// Stand-in for the Android native handle: a few file descriptors and integers that name a buffer
// and travel between processes.
#pragma once

typedef struct native_handle {
  int version;  // sizeof(native_handle_t)
  int numFds;
  int numInts;
  // numFds descriptors, then numInts integers.
  int data[0];
} native_handle_t;

typedef const native_handle_t* buffer_handle_t;

extern "C" {
// A handle with room for the given counts, descriptors set to -1; null without memory or for
// negative counts.
native_handle_t* native_handle_create(int numFds, int numInts);
// Frees the handle (not its descriptors). 0, or -EINVAL for a bad handle.
int native_handle_delete(native_handle_t* h);
// A new handle with duplicates of the descriptors and a copy of the integers; null on failure.
native_handle_t* native_handle_clone(const native_handle_t* handle);
// Closes the descriptors (not the handle). 0, or -errno of the first close that failed.
int native_handle_close(const native_handle_t* h);
}
