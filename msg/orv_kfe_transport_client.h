// The transport client with which an Android process reaches the framework on the co-processor.
// The co-processor driver exposes two channels in the device directory: a wake-up channel, whose
// traffic may wake the application processor, and a non-wake-up channel. One write carries one
// envelope and one read returns one. The reader thread "OrvTransport" waits on both channels
// with epoll and processes every received message on itself, so the callbacks of requests sent
// on this client run there and must not wait for another response of the same client. The
// thread "MonitorFdThread" follows the two device files with a libevent loop over inotify: the
// client counts as connected while both exist. It does not reopen its channels by itself: its
// owner reacts to the connection event by connecting a new client.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_string.h"
#include "core/orv_thread.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_sh_mem_transport.h"
#include "msg/orv_transport_client.h"

struct event_base;

namespace orv {

// Any thread, as every transport client, except that Deinit never runs on its reader or
// monitor thread.
class KfeTransportClient : public OrvShMemTransportClient {
 public:
  // Larger messages are sent in fragments.
  static constexpr uint64_t kMaxMsgSize = 1012;
  // The largest envelope a read takes.
  static constexpr size_t kMaxReadSize = 1024;
  static constexpr char kDefaultDeviceDir[] = "/dev/";
  static constexpr char kNonWakeUpSuffix[] = ".non_wake_up";
  // The receive channels of the two devices (the ring is the third).
  static constexpr uint32_t kRxChannelWakeUp = 0;
  static constexpr uint32_t kRxChannelNonWakeUp = 1;
  // A busy or absent device is opened up to this many times, this far apart.
  static constexpr int kMaxOpenAttempts = 6;
  static constexpr uint64_t kOpenRetryDelayNs = 2000000;

  // The directory of the channel devices, for every client created from now on: the channel paths
  // and the watched directory. "/dev/" unless set; null restores it. kOrvErrInvalidArg for a
  // directory too long for a path.
  static OrvErr SetDeviceDir(const char* dir);

  // A client on heap 1, initialised (monitor running; connected when both devices exist).
  // kOrvErrNoMem without memory ("Failed to create KFE transport client."), or the Init error. On
  // success `out` takes it, releasing what it held.
  static OrvErr Create(refcount::reffed_ptr<OrvTransportClient>* out,
                       const OrvTransportClient::TransportClientParams& params);

  ~KfeTransportClient() override;
  // Also the release hook: disconnects a client still connected, then stops the monitor. The
  // reader and the monitor hold a reference of their own while they run listeners, callbacks
  // and connection changes, and hand that reference to the default worker when it turns out to
  // be the last: so this never runs on either of them, which it joins.
  void Deinit() override;
  OrvErr Init() override;
  // Opens both channels and starts the reader. kOrvErrExists when already connected;
  // kOrvErrNotReady when a device file is missing; kOrvErrNotAvailable when a device stays busy or
  // absent for all attempts; kOrvErrIo for another open failure or when the stop pipe cannot be
  // made; or the thread's error. Every failure closes what was opened. The connected flag follows
  // the device files, and what Connect finds: a channel it cannot open (the files a dead peer left
  // behind) marks the client disconnected until the files change, a success connected.
  OrvErr Connect() override ORV_EXCLUDES(conn_mutex_, fd_mutex_, link_mutex_);
  // Stops the reader (waiting for it) and closes the channels, serialised with sends.
  void Disconnect() override ORV_EXCLUDES(conn_mutex_, fd_mutex_);
  // One write on the channel the message's flag selects. kOrvErrNotAvailable on a closed channel,
  // kOrvErrFull when the channel is full, kOrvErrTooBig for a short write, kOrvErrIo for another
  // failure; the base retries each.
  OrvErr SendLimitedMsg(MsgDesc* desc) override ORV_EXCLUDES(fd_mutex_);
  // When the registry enables the ring: the doorbell command on the wake-up channel
  // (kOrvErrPlatform when it fails), then the ring. Any failure takes the ring down again.
  OrvErr InitShMemTransport() override ORV_EXCLUDES(fd_mutex_);

  const char* wake_up_path() const { return wake_path_.c_str(); }
  const char* non_wake_up_path() const { return nwu_path_.c_str(); }

  // Enabled once per process, before the first event base is created.
  static bool event_threading_configured_ ORV_GUARDED_BY(event_threading_mutex_);
  static constinit OrvMutex event_threading_mutex_;

 private:
  KfeTransportClient();
  OrvErr SetNames(const OrvTransportClient::TransportClientParams& params);

  // A reference one of the client's own threads holds while it runs code that may drop the
  // others. Empty when the client is already being released on another thread.
  // Only on the client's reader and monitor threads.
  class ThreadRef {
   public:
    explicit ThreadRef(KfeTransportClient* client) : client_(client->TryAddRef() ? client : nullptr) {}
    ThreadRef(const ThreadRef&) = delete;
    ThreadRef& operator=(const ThreadRef&) = delete;
    ~ThreadRef();
    explicit operator bool() const { return client_ != nullptr; }

   private:
    KfeTransportClient* const client_;
  };

  static void ReaderThread(void* self);
  static void MonitorThread(void* self);
  static void InotifyCallback(int fd, short what, void* self);
  static void WakeCallback(int fd, short what, void* self);

  void RunReader() ORV_EXCLUDES(fd_mutex_, link_mutex_);
  // One envelope from `fd`; false when the channel failed or ended. `hung_up`: the poll events
  // of the read report a hang-up.
  bool ReadOne(int fd, uint32_t channel, bool hung_up);
  void RunMonitor() ORV_EXCLUDES(link_mutex_);
  void OnInotifyReadable(int fd) ORV_EXCLUDES(link_mutex_);
  void OnDeviceCreated(const char* name) ORV_EXCLUDES(link_mutex_);
  void OnDeviceDeleted(const char* name) ORV_EXCLUDES(link_mutex_);
  // Reports what the device files say, unless nobody answered on them as they are now. A change
  // of the files (`changed`) forgets that.
  void ReportDevices(bool changed) ORV_EXCLUDES(link_mutex_);
  // Nobody answers on the files as they were at change count `at`: disconnected, unless they
  // have changed since.
  void ReportRefused(uint32_t at) ORV_EXCLUDES(link_mutex_);
  bool BothDevicesExist() const;
  // kOrvErrNone and the descriptor, or the result of the failed open.
  OrvErr OpenChannel(const char* path, int* fd);
  void CloseAll() ORV_EXCLUDES(fd_mutex_);

  OrvString wake_name_;
  OrvString nwu_name_;
  OrvString dir_;
  OrvString wake_path_;
  OrvString nwu_path_;

  // Serialises Connect and Disconnect; taken before fd_mutex_.
  OrvMutex conn_mutex_;
  refcount::reffed_ptr<OrvThread> reader_thread_ ORV_GUARDED_BY(conn_mutex_);
  // Descriptors are changed only with it held and every write holds it, so no send writes on a
  // descriptor being closed.
  OrvMutex fd_mutex_;
  int wake_fd_ ORV_GUARDED_BY(fd_mutex_) = -1;
  int nwu_fd_ ORV_GUARDED_BY(fd_mutex_) = -1;
  int stop_rd_ ORV_GUARDED_BY(fd_mutex_) = -1;
  int stop_wr_ ORV_GUARDED_BY(fd_mutex_) = -1;

  // Decides and reports the connected flag, so that a decision is never overtaken by an older
  // one: taken after conn_mutex_. Listeners of the connection event must not connect this client
  // on the thread that dispatches.
  OrvMutex link_mutex_;
  // Changes of the channel files the watch has seen.
  uint32_t device_changes_ ORV_GUARDED_BY(link_mutex_) = 0;
  // Nobody answered on the files as they were at change count refused_at_.
  bool refused_ ORV_GUARDED_BY(link_mutex_) = false;
  uint32_t refused_at_ ORV_GUARDED_BY(link_mutex_) = 0;

  // Monitor: created by Init, taken down by Deinit after the thread has been joined.
  refcount::reffed_ptr<OrvThread> monitor_thread_;
  event_base* base_ = nullptr;
  // Readable once Deinit wants the loop to end: unlike a loop break, it is not lost when it
  // comes before the loop has started.
  int wake_fd_monitor_ = -1;
  std::atomic<bool> stop_{false};
};

}  // namespace orv
