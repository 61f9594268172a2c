// What the I2C and SPI managers share: a bus with its row in the bus kind's statistics table, a
// platform's controller that keeps its buses listed from their first successful open until its
// Deinit, the manager's walk over its controllers for an open, and a bus server's reading of a
// request's bus name and the scope of one of its transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_log.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_fbb.h"

namespace orv {

template <class Controller, class Bus, class Client, class Config>
class OrvBusController;

// One named bus of a controller. `Bus` derives from OrvBus<Bus, Stat> and names its table with
// `static OrvStatTable* Table()`; `Stat` is the row's record and starts with `char name[16]`.
// Init and Deinit by its controller (under the manager's open lock); the counters from any
// thread, as relaxed atomic additions the statistics server reads in place.
template <class Bus, class Stat>
class OrvBus : public OrvRefCounted, private OrvListLinks<Bus> {
 public:
  static constexpr size_t kNameSize = 32;

  // Removes the row; safe to run twice.
  void Deinit() override {
    refcount::reffed_ptr<OrvStatRow> row = std::move(row_);
    OrvStatTable* table = Bus::Table();
    if (row && table != nullptr) {
      table->RemoveRow(row.get());
    }
  }

  const char* name() const { return name_; }
  int32_t number() const { return number_; }
  const Stat& stat() const { return stat_; }

 protected:
  // Keeps `name` cut to 31 characters, and its first 15 as the row's name.
  void SetName(const char* name) {
    std::snprintf(name_, sizeof(name_), "%s", name);
    std::memcpy(stat_.name, name_, sizeof(stat_.name) - 1);
    stat_.name[sizeof(stat_.name) - 1] = '\0';
  }
  // The name from its fourth character on, with base detection: "i2c5" is 5.
  void SetNumberFromName() {
    number_ = std::strlen(name_) > 3 ? static_cast<int32_t>(std::strtol(name_ + 3, nullptr, 0)) : 0;
  }
  // Adds the record as a row of the table; a failing row runs Deinit and returns its code.
  OrvErr AddRow() {
    OrvStatTable* table = Bus::Table();
    OrvErr err = table != nullptr ? table->AddRow(&stat_, &row_) : kOrvErrNotAvailable;
    if (err != kOrvErrNone) {
      Deinit();
    }
    return err;
  }

  Stat stat_{};

 private:
  template <class, class, class, class>
  friend class OrvBusController;
  friend class OrvListLinks<Bus>;

  char name_[kNameSize] = {};
  int32_t number_ = 0;
  refcount::reffed_ptr<OrvStatRow> row_;
};

// A platform's controller of one or more buses of one kind; `Controller` derives from it. The
// platform runs Deinit before it deletes it; OpenBus runs under the manager's open lock, and the
// list statics under the manager's controller-list lock.
template <class Controller, class Bus, class Client, class Config>
class OrvBusController : public OrvBase, private OrvListLinks<Controller> {
 public:
  OrvBusController() = default;
  virtual ~OrvBusController() = default;
  OrvBusController(const OrvBusController&) = delete;
  OrvBusController& operator=(const OrvBusController&) = delete;

  // Takes every bus down (each bus's Deinit removes its row).
  virtual void Deinit() ORV_EXCLUDES(bus_list_mutex_) {
    for (;;) {
      refcount::reffed_ptr<Bus> bus;
      {
        OrvLockGuard lock(bus_list_mutex_);
        if (bus_list_head_ == nullptr) {
          break;
        }
        bus.reset(bus_list_head_);
        bus->Unlink(&bus_list_head_);
        bus->Release();
      }
      bus->Deinit();
    }
  }
  // Builds and initialises the bus object of a name this controller owns; kOrvErrNotFound for a
  // foreign name.
  virtual OrvErr CreateBus(const char* name, refcount::reffed_ptr<Bus>* bus) = 0;
  // Creates a client for one device on `bus`. A client left in `*client` with a failure is closed
  // and deleted by the caller.
  virtual OrvErr OpenClient(Bus* bus, const Config* config, Client** client) = 0;

  // The listed bus of that name, or a new one (listed once a client opened on it), and a client on
  // it. kOrvErrNotFound for a name this controller does not own; another failure is returned, a
  // client the failed OpenClient left closed and deleted, and `*client` not set.
  OrvErr OpenBus(const char* name, const Config* config, Client** client) ORV_EXCLUDES(bus_list_mutex_) {
    refcount::reffed_ptr<Bus> bus;
    bool created = false;
    if (FindBus(name, &bus) != kOrvErrNone) {
      OrvErr err = CreateBus(name, &bus);
      if (err != kOrvErrNone) {
        return err;
      }
      created = true;
    }
    Client* opened = nullptr;
    OrvErr err = OpenClient(bus.get(), config, &opened);
    if (err != kOrvErrNone) {
      if (opened != nullptr) {
        opened->Close();
        delete opened;
      }
      // A bus made for this open goes again with its row when `bus` drops the last reference.
      return err;
    }
    if (created) {
      (void)AddBus(bus.get());  // always succeeds
    }
    *client = opened;
    return kOrvErrNone;
  }
  // A reference to the listed bus of this name, cut as the bus keeps it; kOrvErrNotFound when none.
  OrvErr FindBus(const char* name, refcount::reffed_ptr<Bus>* bus) ORV_EXCLUDES(bus_list_mutex_) {
    // Compared as the bus keeps it, so a long name finds the bus its first open made.
    char cut[Bus::kNameSize];
    std::snprintf(cut, sizeof(cut), "%s", name);
    OrvLockGuard lock(bus_list_mutex_);
    for (Bus* b = bus_list_head_; b != nullptr; b = b->next_) {
      if (std::strcmp(b->name_, cut) == 0) {
        bus->reset(b);
        return kOrvErrNone;
      }
    }
    return kOrvErrNotFound;
  }
  // Always kOrvErrNone: lists the bus at the head with a reference of the list's own.
  OrvErr AddBus(Bus* bus) ORV_EXCLUDES(bus_list_mutex_) {
    OrvLockGuard lock(bus_list_mutex_);
    if (!bus->linked()) {
      bus->AddRef();
      bus->LinkAtHead(&bus_list_head_);
    }
    return kOrvErrNone;
  }
  // Unlinks a listed bus and drops the list's reference.
  void RemoveBus(Bus* bus) ORV_EXCLUDES(bus_list_mutex_) {
    {
      OrvLockGuard lock(bus_list_mutex_);
      if (!bus->linked()) {
        return;
      }
      bus->Unlink(&bus_list_head_);
    }
    bus->Release();
  }

  // ---- The manager's list, under its controller-list lock ----
  // Lists `controller` at the head of `*head` unless it is listed.
  static void ListController(Controller* controller, Controller** head) {
    if (!controller->linked()) {
      controller->LinkAtHead(head);
    }
  }
  static void UnlistController(Controller* controller, Controller** head) {
    if (controller->linked()) {
      controller->Unlink(head);
    }
  }
  // Asks each controller from `head`: kOrvErrNotFound, or success without a client, passes on to
  // the next; a client ends the walk; any other failure ends it with that code. No controller
  // owning the name: kOrvErrNotFound, silently.
  static OrvErr OpenOnControllers(Controller* head, const char* name, const Config* config, Client** client) {
    for (Controller* c = head; c != nullptr; c = c->next_) {
      Client* opened = nullptr;
      OrvErr err = c->OpenBus(name, config, &opened);
      if (err == kOrvErrNotFound) {
        continue;
      }
      if (err != kOrvErrNone) {
        return err;
      }
      if (opened != nullptr) {
        *client = opened;
        return kOrvErrNone;
      }
    }
    return kOrvErrNotFound;
  }

 private:
  friend class OrvListLinks<Controller>;

  // Guards the bus list and the buses' links.
  OrvMutex bus_list_mutex_;
  Bus* bus_list_head_ ORV_GUARDED_BY(bus_list_mutex_) = nullptr;
};

// One transfer of a bus server: closes and deletes the client and frees the read buffer however
// the request ends. On the server's worker.
template <class Client>
struct OrvBusServerTransfer {
  OrvBusServerTransfer() = default;
  OrvBusServerTransfer(const OrvBusServerTransfer&) = delete;
  OrvBusServerTransfer& operator=(const OrvBusServerTransfer&) = delete;
  ~OrvBusServerTransfer() {
    if (client != nullptr) {
      client->Close();
      delete client;
    }
    OrvFree(rx);
  }
  Client* client = nullptr;
  uint8_t* rx = nullptr;
};

// The bus name of a transfer request of the `kind` ("I2C", "SPI") bus server: kOrvErrMsg, logged,
// when it is missing, empty or not terminated.
inline OrvErr OrvBusServerReqName(const flatbuffers::Vector<int8_t>* vec, const char* kind, const char** name) {
  if (vec == nullptr) {
    ORV_LOGE("No ORV %s transfer bus name.", kind);
    return kOrvErrMsg;
  }
  if (OrvFlatBuffersGetCString(vec, name) != kOrvErrNone) {
    ORV_LOGE("Invalid ORV %s bus name.", kind);
    return kOrvErrMsg;
  }
  return kOrvErrNone;
}

}  // namespace orv
