// Files of the platform's own trees ("/sys/...", "/dev/...") below the platform root.
#pragma once

namespace orv {

// Opens the platform path `path` (absolute, resolved below the platform root) for reading
// without blocking. The path is walked one component at a time and no symbolic link is
// followed, on the way or at its end, so the file opened lies inside the root. Returns 0 with
// `*fd` set, or an errno value with `*fd` at -1: ENOENT or ENOTDIR when there is no such file,
// ELOOP for a symbolic link on the way, EACCES without permission, EINVAL for a file that is not
// a regular one (directory, FIFO, device, socket) or for a "." or ".." component, ENAMETOOLONG
// when the path does not fit.
int OrvOpenPlatformFile(const char* path, int* fd);

}  // namespace orv
