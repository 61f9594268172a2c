#include "registry/orv_registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_number.h"
#include "core/orv_string.h"
#include "msg/orv_channel_names.h"
#include "msg/orv_registry_req.h"
#include "msg/orv_req_mgr.h"
#include "msg/orv_transport_client.h"
#include "platform/android/orv_android_io.h"
#include "platform/android/orv_platform_file.h"

namespace orv {
namespace {

// The characters of pcbcfg's first line that the MLB number is read from.
constexpr size_t kMlbTextLength = 9;

// `dir` + "/" + `name` (or `dir` alone for a null name), a platform path. 3 (logged) when it, or
// it resolved under the platform root, does not fit.
OrvErr DevicePath(char const* dir, char const* name, char* out, size_t size) {
  int n = name != nullptr ? std::snprintf(out, size, "%s/%s", dir, name) : std::snprintf(out, size, "%s", dir);
  char resolved[PATH_MAX];
  if (n < 0 || static_cast<size_t>(n) >= size || !OrvResolvePlatformPath(out, resolved, sizeof(resolved))) {
    ORV_LOGE("Device tree path \"%s\" is too long.", out);
    return kOrvErrTooBig;
  }
  return kOrvErrNone;
}

// Reads up to `size` bytes; fewer only at the end of the file. Returns 0 or the errno of a failed
// read.
int ReadUpTo(int fd, void* buffer, size_t size, size_t* got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = read(fd, static_cast<char*>(buffer) + *got, size - *got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      break;
    }
    *got += static_cast<size_t>(n);
  }
  return 0;
}

// The device tree has no such file (or no such directory on the way).
bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// A name of one file directly inside a directory.
bool IsPlainFileName(char const* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

// The MLB number of the text after "MLB": C syntax of base 0 after optional blanks, fitting in
// 32 bits, and ended by a blank or the end of `text`. A number that runs into the end of
// `text` when `cut` says the line went on was cut, and is refused. A minus sign is refused:
// strtoul would wrap it to a huge number.
bool ReadMlbNumber(char const* text, bool cut, uint32_t* mlb) {
  char const* p = text;
  while (OrvIsCSpace(*p)) {
    ++p;
  }
  if (*p == '-') {
    return false;
  }
  char const* end = nullptr;
  bool out_of_range = false;
  unsigned long const v = OrvStrToUL(p, &end, &out_of_range);
  bool const ended = *end == '\0' ? !cut : OrvIsCSpace(*end);
  if (end == p || !ended || out_of_range || v > UINT32_MAX) {
    return false;
  }
  *mlb = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

OrvRegistryStoreBase::OrvRegistryStoreBase(OrvTransportClient* client) : transport_client_(client) {}

OrvRegistryStoreBase::~OrvRegistryStoreBase() { Deinit(); }

OrvErr OrvRegistryStoreBase::LoadFromPath(char const* path) { return kOrvErrUnsupported; }

OrvErr OrvRegistryStoreBase::Init() {
  if (!transport_client_) {
    OrvChannelNames names = OrvGetChannelNames();
    OrvTransportClient::TransportClientParams params{names.wake_up, names.non_wake_up, 1};
    refcount::reffed_ptr<OrvTransportClient> client;
    OrvErr err = OrvTransportClient::Create(&client, params);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to create a ORV transport client with error %d.", static_cast<int>(err));
      return err;
    }
    err = client->Connect();
    if (err != kOrvErrNone) {
      return err;
    }
    transport_client_ = client;
    own_client_ = true;
  }
  if (registry_server_handle_ == 0) {
    uint32_t handle = 0;
    OrvErr err = OrvClientGetServer(transport_client_.get(), &kOrvRegistryServerUuid, &handle);
    if (err != kOrvErrNone) {
      return err;
    }
    registry_server_handle_ = handle;
  }
  return kOrvErrNone;
}

void OrvRegistryStoreBase::Deinit() {
  if (own_client_) {
    transport_client_->Disconnect();
    transport_client_.reset();
    own_client_ = false;
  }
}

OrvErr OrvRegistryStoreFile::LoadFromPath(char const* path) {
  if (path == nullptr) {
    ORV_LOGE("No registry path to load.");
    return kOrvErrInvalidArg;
  }
  ORV_LOGI("Loading registry from \"%s\".", path);
  OrvErr err = GetDevCdtInfo();
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get the cdt info of device.");
    return err;
  }
  err = GetDevMlbInfo();
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get the MLB info of device, err %d.", static_cast<int>(err));
    mlb_ = kUnknownMlb;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    int const stat_err = errno;
    if (stat_err == ENOENT) {
      ORV_LOGI("Registry path \"%s\" does not exist.", path);
      return kOrvErrNone;
    }
    ORV_LOGE("Failed to get file status for \"%s\" with error %d.", path, stat_err);
    return kOrvErrIo;
  }
  if (S_ISREG(st.st_mode)) {
    return LoadFromFilePath(path, &st);
  }
  if (S_ISDIR(st.st_mode)) {
    return LoadFromDirPath(path);
  }
  return kOrvErrNone;
}

OrvErr OrvRegistryStoreFile::LoadFromDirPath(char const* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    ORV_LOGE("Failed to open registry directory \"%s\" with error %d.", path, errno);
    return kOrvErrIo;
  }
  size_t const ext_length = std::strlen(kRegistryScriptFileExtension);
  OrvErr result = kOrvErrNone;
  while (result == kOrvErrNone) {
    errno = 0;
    struct dirent const* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        ORV_LOGE("Failed to read registry directory \"%s\" with error %d.", path, errno);
        result = kOrvErrIo;
      }
      break;
    }
    size_t const length = std::strlen(entry->d_name);
    if (length < ext_length || std::strcmp(entry->d_name + length - ext_length, kRegistryScriptFileExtension) != 0) {
      continue;
    }
    // Entry names hold no '/', so the file is one directly inside the directory.
    OrvString file;
    result = file.appendf("%s/%s", path, entry->d_name);
    if (result != kOrvErrNone) {
      break;
    }
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
      int const stat_err = errno;
      // A link to nothing (or a file gone since the listing) holds no script.
      if (stat_err == ENOENT) {
        ORV_LOGW("Skipping registry file \"%s\": it leads to no file.", file.c_str());
        continue;
      }
      ORV_LOGE("Failed to get file status for \"%s\" with error %d.", file.c_str(), stat_err);
      result = kOrvErrIo;
      break;
    }
    if (S_ISREG(st.st_mode)) {
      result = LoadFromFilePath(file.c_str(), &st);
    }
  }
  closedir(dir);
  return result;
}

OrvErr OrvRegistryStoreFile::LoadFromFilePath(char const* path, struct stat* st) {
  if (path == nullptr || st == nullptr || st->st_size < 0) {
    ORV_LOGE("No registry script file to load.");
    return kOrvErrInvalidArg;
  }
  ORV_LOGI("Loading registry from script file \"%s\".", path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ORV_LOGE("Failed to open registry file \"%s\" with error %d.", path, errno);
    return kOrvErrIo;
  }
  size_t const size = static_cast<size_t>(st->st_size);
  char* text = static_cast<char*>(OrvAlloc(kOrvHeapMain, size + 1));
  if (text == nullptr) {
    close(fd);
    ORV_LOGE("Failed to allocate registry script buffer of size %zd.", static_cast<ssize_t>(size));
    return kOrvErrNoMem;
  }
  OrvErr err = kOrvErrNone;
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, text + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ORV_LOGE("Failed to read registry script file \"%s\" with error %d.", path, errno);
      err = kOrvErrIo;
      break;
    }
    if (n == 0) {
      ORV_LOGE("Read only %d out of %zd bytes from registry script file \"%s\".", static_cast<int>(got),
               static_cast<ssize_t>(size), path);
      err = kOrvErrIo;
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (err == kOrvErrNone) {
    text[size] = '\0';
    // The script travels as a C string: a 0 byte would silently cut off what follows it.
    if (std::strlen(text) != size) {
      ORV_LOGE("Registry script file \"%s\" holds a 0 byte at offset %zu.", path, std::strlen(text));
      err = kOrvErrInvalidData;
    }
  }
  if (err == kOrvErrNone) {
    err = SendScript(text);
  }
  OrvFree(text);
  return err;
}

OrvErr OrvRegistryStoreFile::SendScript(char const* text) {
  if (!transport_client_ || registry_server_handle_ == 0) {
    ORV_LOGE("The registry store is not connected to the registry server.");
    return kOrvErrNotAvailable;
  }
  OrvRegistryLoadScriptReq req(text, DevCdtWord(), mlb_);
  req.SetHandle(registry_server_handle_);
  OrvReqSyncCallback waiter;
  OrvErr err = transport_client_->SendRequest(&req, OrvReqSyncCallback::Callback, &waiter);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to send registry load script request with error %d.", static_cast<int>(err));
    return err;
  }
  waiter.Wait(kLoadTimeoutNs);
  err = waiter.result();
  if (err != kOrvErrNone) {
    ORV_LOGE("Registry script loading failed with error %d.", static_cast<int>(err));
  }
  return err;
}

uint32_t OrvRegistryStoreFile::DevCdtWord() const {
  return product_ << 16 | stage_ << 12 | major_ << 8 | minor_ << 4 | variant_;
}

OrvErr OrvRegistryStoreFile::GetDevCdtInfo() {
  struct Item {
    char const* name;
    uint32_t* field;
    unsigned bits;
  };
  Item const items[] = {
      {kDeviceCdtProduct, &product_, 16}, {kDeviceCdtStage, &stage_, 4},     {kDeviceCdtMajor, &major_, 4},
      {kDeviceCdtMinor, &minor_, 4},      {kDeviceCdtVariant, &variant_, 4},
  };
  for (Item const& item : items) {
    *item.field = 0;
  }
  for (Item const& item : items) {
    unsigned int value = 0;
    OrvErr err = GetDevCdtInfoItem(item.name, &value);
    if (err != kOrvErrNone) {
      return err;
    }
    if ((value >> item.bits) != 0) {
      ORV_LOGE("CDT item \"%s\" of 0x%x does not fit in %u bits.", item.name, value, item.bits);
      return kOrvErrInvalidData;
    }
    *item.field = value;
  }
  return kOrvErrNone;
}

OrvErr OrvRegistryStoreFile::GetDevCdtInfoItem(char const* item, unsigned int* value) {
  if (!IsPlainFileName(item) || value == nullptr) {
    ORV_LOGE("Invalid CDT item name \"%s\".", item != nullptr ? item : "(null)");
    return kOrvErrInvalidArg;
  }
  char path[PATH_MAX];
  OrvErr err = DevicePath(kDeviceCdtPath, item, path, sizeof(path));
  if (err != kOrvErrNone) {
    return err;
  }
  int fd = -1;
  int const open_err = OrvOpenPlatformFile(path, &fd);
  if (open_err != 0) {
    if (IsMissing(open_err) || open_err == EACCES) {
      if (open_err == EACCES) {
        ORV_LOGW("CDT item \"%s\" may not be read; it counts as 0.", item);
      }
      *value = 0;
      return kOrvErrNone;
    }
    if (open_err == EINVAL) {
      ORV_LOGE("CDT item \"%s\" is not a regular file.", item);
    } else {
      ORV_LOGE("Failed to open CDT item \"%s\" with error %d.", item, open_err);
    }
    return kOrvErrIo;
  }
  uint8_t bytes[4] = {};
  size_t got = 0;
  int const read_err = ReadUpTo(fd, bytes, sizeof(bytes), &got);
  close(fd);
  if (read_err != 0) {
    ORV_LOGE("Failed to read CDT item \"%s\" with error %d.", item, read_err);
    return kOrvErrIo;
  }
  *value = static_cast<unsigned int>(bytes[0]) << 24 | static_cast<unsigned int>(bytes[1]) << 16 |
           static_cast<unsigned int>(bytes[2]) << 8 | bytes[3];
  return kOrvErrNone;
}

OrvErr OrvRegistryStoreFile::GetDevMlbInfo() {
  char path[PATH_MAX];
  OrvErr err = DevicePath(kDeviceMlbPath, nullptr, path, sizeof(path));
  if (err != kOrvErrNone) {
    return err;
  }
  int fd = -1;
  int const open_err = OrvOpenPlatformFile(path, &fd);
  if (open_err != 0) {
    if (IsMissing(open_err)) {
      return kOrvErrNone;
    }
    if (open_err == EACCES) {
      ORV_LOGW("The pcbcfg \"%s\" may not be read; the MLB stays as it was.", path);
      return kOrvErrNone;
    }
    if (open_err == ELOOP) {
      ORV_LOGE("Refusing pcbcfg \"%s\": a symbolic link is on its path.", path);
    } else if (open_err == EINVAL) {
      ORV_LOGE("Refusing pcbcfg \"%s\": it is not a regular file.", path);
    } else {
      ORV_LOGE("Failed to open pcbcfg \"%s\" with error %d.", path, open_err);
    }
    return kOrvErrIo;
  }
  // One character more than the number is read from, to see whether the line goes on.
  char line[kMlbTextLength + 2] = {};
  size_t got = 0;
  int const read_err = ReadUpTo(fd, line, kMlbTextLength + 1, &got);
  close(fd);
  if (read_err != 0) {
    ORV_LOGE("Failed to read pcbcfg \"%s\" with error %d.", path, read_err);
    return kOrvErrIo;
  }
  // The first line, up to its line feed or the device tree's 0 byte.
  line[std::strcspn(line, "\n")] = '\0';
  bool const cut = std::strlen(line) > kMlbTextLength && !OrvIsCSpace(line[kMlbTextLength]);
  line[kMlbTextLength] = '\0';
  if (std::strncmp(line, "MLB", 3) != 0) {
    ORV_LOGI("Skip MLB comparison. The pcbcfg does not start with \"MLB\".");
    return kOrvErrNone;
  }
  char const* number = line + 3;
  if (std::strchr(number, '-') != nullptr) {
    ++number;
  }
  uint32_t mlb = 0;
  if (!ReadMlbNumber(number, cut, &mlb)) {
    ORV_LOGI("Skip MLB comparison. The pcbcfg's postfix is not a number.");
    return kOrvErrNone;
  }
  mlb_ = mlb;
  return kOrvErrNone;
}

}  // namespace orv
