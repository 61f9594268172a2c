// The registry store: loads ".reg" scripts from the file system into a registry reached over a
// transport. It reads the board's identity (CDT items and MLB number) from the device tree and
// sends every script to the "Registry" server as a load-script request with that identity, so
// that the scripts' board conditions pick what applies to this board. Hosts create and use it;
// the framework itself never does.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_refcount.h"

namespace orv {

class OrvTransportClient;

// Not locked: one thread at a time, never the one that processes its client's responses (it
// waits for them).
class OrvRegistryStoreBase : public OrvBase {
 public:
  // The store sends on `client`, a connected transport client (a reference is taken), or, with
  // none, on a co-processor channel client that Init makes and connects itself.
  explicit OrvRegistryStoreBase(OrvTransportClient* client = nullptr);
  OrvRegistryStoreBase(const OrvRegistryStoreBase&) = delete;
  OrvRegistryStoreBase& operator=(const OrvRegistryStoreBase&) = delete;
  virtual ~OrvRegistryStoreBase();

  // kOrvErrUnsupported: the base store has no source to load from.
  virtual OrvErr LoadFromPath(char const* path);

  // Makes and connects its own channel client when it was given none, then looks the "Registry"
  // server up once; their errors are returned (kOrvErrNotFound when no such server is registered).
  OrvErr Init();
  // Disconnects and drops a client the store made itself; a client given by the creator stays.
  void Deinit();

  // 0 until Init found the server.
  uint32_t registry_server_handle() const { return registry_server_handle_; }

 protected:
  refcount::reffed_ptr<OrvTransportClient> transport_client_;
  uint32_t registry_server_handle_ = 0;
  bool own_client_ = false;
};

// As the base store.
class OrvRegistryStoreFile : public OrvRegistryStoreBase {
 public:
  // Device-tree paths, resolved under the platform root.
  static constexpr char kDeviceCdtPath[] = "/sys/firmware/devicetree/base/chosen/plat";
  static constexpr char kDeviceCdtProduct[] = "product";
  static constexpr char kDeviceCdtStage[] = "stage";
  static constexpr char kDeviceCdtMajor[] = "major";
  static constexpr char kDeviceCdtMinor[] = "minor";
  static constexpr char kDeviceCdtVariant[] = "variant";
  static constexpr char kDeviceMlbPath[] = "/sys/firmware/devicetree/base/chosen/config/pcbcfg";
  static constexpr char kRegistryScriptFileExtension[] = ".reg";
  // The MLB number while none is known; a failed read sets it again.
  static constexpr uint32_t kUnknownMlb = 0xFFFFFFFF;

  // Waited for the answer to each script.
  static constexpr uint64_t kLoadTimeoutNs = 5000000000;

  explicit OrvRegistryStoreFile(OrvTransportClient* client = nullptr) : OrvRegistryStoreBase(client) {}
  ~OrvRegistryStoreFile() override = default;

  // Reads the board identity, then loads `path`: a script file, or every ".reg" regular file of a
  // directory in the order the directory lists them (its subdirectories are not entered, a link to
  // nothing is skipped with a warning). The path is one of the host's file system, used as given. A
  // missing path loads nothing and gives kOrvErrNone; the first script that fails ends the loading
  // with its code, the scripts before it staying applied.
  OrvErr LoadFromPath(char const* path) override;
  OrvErr LoadFromDirPath(char const* path);
  OrvErr LoadFromFilePath(char const* path, struct stat* st);

  // The five CDT items, each a big-endian u32 file below kDeviceCdtPath; a missing file, or one
  // that may not be read (logged), reads as 0. kOrvErrInvalidData for an item wider than its field
  // of the CDT word (16 bits for the product, 4 for the others), so that no item spills into its
  // neighbour. The first failure ends the reading.
  OrvErr GetDevCdtInfo();
  // One item: `item` names a file directly below kDeviceCdtPath (kOrvErrInvalidArg for any other
  // name). Device tree files are opened without blocking and without following a symbolic link
  // anywhere on their path; a link, or a file that is not a regular one, gives kOrvErrIo.
  OrvErr GetDevCdtInfoItem(char const* item, unsigned int* value);
  // The MLB number from the first 9 characters of kDeviceMlbPath's first line ("MLB<n>" or
  // "MLB-<n>", the number ended by a blank or the line's end). A missing file, one that may not
  // be read (logged), or a line of another form, leaves the number as it was.
  OrvErr GetDevMlbInfo();

  // product << 16 | stage << 12 | major << 8 | minor << 4 | variant.
  uint32_t DevCdtWord() const;
  uint32_t DevMlb() const { return mlb_; }

 private:
  // Sends one script with the board identity and waits for the server's answer.
  OrvErr SendScript(char const* text);

  uint32_t product_ = 0;
  uint32_t stage_ = 0;
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  uint32_t variant_ = 0;
  uint32_t mlb_ = kUnknownMlb;
};

}  // namespace orv
