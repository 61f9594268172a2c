/*
 * Carries messages over two channel files in a device directory and keeps a connected flag that
 * follows both the files and the outcome of opening them. Init sets up the event loop and starts
 * the monitor thread, Connect opens the channels and starts the reader thread, and Deinit undoes
 * both in reverse order. Reader, monitor and Connect meet in a counter of file changes: a failure
 * is recorded against the count at which it was seen, so a later change of the files cancels it.
 * Sends run on the caller's thread and share only the descriptors with the rest.
 */
#include "msg/orv_kfe_transport_client.h"

#include <errno.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "platform/android/orv_android_io.h"

namespace orv {

namespace {

constinit OrvMutex g_dir_mutex;
// Ends in a slash at all times, because SetNames appends the channel name to it without a
// separator.
char g_device_dir[PATH_MAX] ORV_GUARDED_BY(g_dir_mutex) = "/dev/";

bool PathExists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

// Resetting to -1 makes a second call a no-op, so cleanup may run over descriptors that were never
// opened or are closed already.
void CloseFd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

// Only the arrival of these bytes matters: the reader stops when the pipe becomes readable and
// never reads them.
constexpr char kQuit[] = "quit";

}  // namespace

bool KfeTransportClient::event_threading_configured_ = false;
constinit OrvMutex KfeTransportClient::event_threading_mutex_;

OrvErr OrvTransportClient::Create(refcount::reffed_ptr<OrvTransportClient>* out, const TransportClientParams& params) {
  return KfeTransportClient::Create(out, params);
}

OrvErr KfeTransportClient::SetDeviceDir(const char* dir) {
  const char* d = dir != nullptr ? dir : kDefaultDeviceDir;
  size_t len = std::strlen(d);
  bool slash = len > 0 && d[len - 1] == '/';
  // Leaves room for the slash that may be added and for the terminator. With a PATH_MAX of 4096,
  // 4094 characters without a slash just fit: 4094 + 1 is below 4096, and the slash and terminator
  // fill the array. An empty string becomes "/". A refused directory leaves the previous one in
  // place.
  if (len + (slash ? 0 : 1) >= PATH_MAX) {
    return kOrvErrInvalidArg;
  }
  OrvLockGuard lock(g_dir_mutex);
  std::memcpy(g_device_dir, d, len);
  if (!slash) {
    g_device_dir[len++] = '/';
  }
  g_device_dir[len] = '\0';
  return kOrvErrNone;
}

KfeTransportClient::KfeTransportClient() { set_max_msg_size(kMaxMsgSize); }

KfeTransportClient::~KfeTransportClient() = default;

OrvErr KfeTransportClient::SetNames(const OrvTransportClient::TransportClientParams& params) {
  if (params.wake_up_channel_name == nullptr || params.non_wake_up_channel_name == nullptr) {
    return kOrvErrInvalidArg;
  }
  {
    // The client keeps its own copy, so a later SetDeviceDir changes neither its paths nor the
    // directory it watches.
    OrvLockGuard lock(g_dir_mutex);
    if (dir_.assign(g_device_dir) != kOrvErrNone) {
      return kOrvErrNoMem;
    }
  }
  // The order matters: the paths are built from dir_ and the names assigned just before. Since
  // appendf adds to what is there, this must run only once per client.
  if (wake_name_.assign(params.wake_up_channel_name) != kOrvErrNone ||
      nwu_name_.assign(params.non_wake_up_channel_name) != kOrvErrNone ||
      wake_path_.appendf("%s%s", dir_.c_str(), wake_name_.c_str()) != kOrvErrNone ||
      nwu_path_.appendf("%s%s", dir_.c_str(), nwu_name_.c_str()) != kOrvErrNone) {
    return kOrvErrNoMem;
  }
  return kOrvErrNone;
}

OrvErr KfeTransportClient::Create(refcount::reffed_ptr<OrvTransportClient>* out,
                                  const OrvTransportClient::TransportClientParams& params) {
  KfeTransportClient* client = new (kOrvHeapMain) KfeTransportClient();
  if (client == nullptr) {
    ORV_LOGE("Failed to create KFE transport client.");
    return kOrvErrNoMem;
  }
  // Takes over the initial reference, so every early return below releases the client, even one
  // whose Init stopped halfway; Deinit therefore has to cope with members that were never set.
  refcount::reffed_ptr<OrvTransportClient> ref(client, refcount::kAdoptRef);
  OrvErr err = client->SetNames(params);
  if (err == kOrvErrNoMem) {
    ORV_LOGE("Failed to create KFE transport client.");
  }
  if (err == kOrvErrNone) {
    err = client->Init();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(ref);
  return kOrvErrNone;
}

OrvErr KfeTransportClient::Init() {
  OrvErr err = OrvShMemTransportClient::Init();
  if (err != kOrvErrNone) {
    return err;
  }
  {
    // The setting is process-wide while clients may be created on several threads, hence the
    // static lock and flag. libevent gives a base its locks only if threading was enabled before
    // the base was made.
    OrvLockGuard lock(event_threading_mutex_);
    if (!event_threading_configured_) {
      evthread_use_pthreads();
      event_threading_configured_ = true;
    }
  }
  wake_fd_monitor_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Skipping the base when the eventfd failed lets the one null check below cover both failures.
  base_ = wake_fd_monitor_ >= 0 ? event_base_new() : nullptr;
  if (base_ == nullptr) {
    ORV_LOGE("Failed to create new event base.");
    return kOrvErrClient;
  }
  OrvThreadAttributes attrs;
  // The new thread uses base_ and wake_fd_monitor_ without a lock, so both must be set before it
  // starts.
  err = OrvThread::Create(&KfeTransportClient::MonitorThread, this, kOrvHeapMain, "MonitorFdThread", &attrs,
                          &monitor_thread_);
  if (err != kOrvErrNone) {
    ORV_LOGE("Unable to create MonitorTransportThread, Err = %d", static_cast<int>(err));
    return err;
  }
  if (BothDevicesExist()) {
    SetIsConnected(true);
  }
  return kOrvErrNone;
}

void KfeTransportClient::Deinit() {
  bool reader;
  {
    // Held only for the look at the reader, because Disconnect takes conn_mutex_ itself.
    OrvLockGuard lock(conn_mutex_);
    reader = static_cast<bool>(reader_thread_);
  }
  if (reader) {
    Disconnect();
  }
  // Must come before the write. Otherwise the monitor could drain the eventfd, leave its loop,
  // still read false here and dispatch again with nothing left to wake it, and Join would wait
  // forever.
  stop_.store(true, std::memory_order_release);
  if (monitor_thread_) {
    uint64_t one = 1;
    if (write(wake_fd_monitor_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
      ORV_LOGE("Failed to abort event loop.");
    }
    monitor_thread_->Join();
    monitor_thread_ = nullptr;
  }
  // Only after the join: the monitor frees its two events on the way out, and they must not
  // outlive the base.
  if (base_ != nullptr) {
    event_base_free(base_);
    base_ = nullptr;
  }
  CloseFd(&wake_fd_monitor_);
  OrvShMemTransportClient::Deinit();
}

KfeTransportClient::ThreadRef::~ThreadRef() {
  // Nothing is owed when no reference was obtained. Otherwise the reference is dropped here unless
  // it is the last one, which stays held and is passed on to the worker below.
  if (client_ == nullptr || client_->ReleaseUnlessLast()) {
    return;
  }
  refcount::reffed_ptr<OrvWorker> worker;
  OrvWorkMgrInst* work = OrvWorkMgr::inst_;
  // A missing work manager is treated like a failed hand-over: the reference is simply not
  // released.
  OrvErr err = work != nullptr ? work->GetDefaultWorker(&worker) : kOrvErrNotAvailable;
  if (err == kOrvErrNone) {
    err = work->DeferUnref(worker.get(), client_);
  }
  if (err != kOrvErrNone) {
    // Released here, the client would join the thread it runs on and free it under its feet.
    ORV_LOGE(
        "Failed to hand the last reference of a KFE transport client to a worker with error %d; the client "
        "is kept.",
        static_cast<int>(err));
  }
}

bool KfeTransportClient::BothDevicesExist() const {
  return PathExists(wake_path_.c_str()) && PathExists(nwu_path_.c_str());
}

void KfeTransportClient::ReportDevices(bool changed) {
  OrvLockGuard lock(link_mutex_);
  if (changed) {
    ++device_changes_;
  }
  // A refusal counts only at the change count it was recorded for. If Connect failed at count 3, a
  // report at 3 says disconnected although both files exist; the next change makes the count 4,
  // and the files decide again. refused_ itself may stay set, as it no longer matches.
  SetIsConnected(BothDevicesExist() && !(refused_ && refused_at_ == device_changes_));
}

void KfeTransportClient::ReportRefused(uint32_t at) {
  OrvLockGuard lock(link_mutex_);
  // Example: Connect noted count 3, and a file was deleted during its retries, making the count 4.
  // The failure then says nothing about the present files and is ignored.
  if (device_changes_ != at) {
    // The files have changed since: a new peer may be there, and the watch reports it.
    return;
  }
  refused_ = true;
  refused_at_ = at;
  SetIsConnected(false);
}

// ---- Connecting -------------------------------------------------------------------------------

OrvErr KfeTransportClient::OpenChannel(const char* path, int* fd) {
  for (int attempt = 1;; ++attempt) {
    int opened = OrvChannelOpen(path);
    if (opened >= 0) {
      *fd = opened;
      return kOrvErrNone;
    }
    // Saved at once, since logging may overwrite errno.
    int err = errno;
    if (err == ENOENT) {
      ORV_LOGE("%s is not ready.", path);
      return kOrvErrNotReady;
    }
    // These three errors are taken as passing and retried. With 6 attempts and 2 ms between them,
    // one channel costs at most 5 sleeps, about 10 ms. A missing file is not waited for.
    if (err != EAGAIN && err != ENODEV && err != EINTR) {
      ORV_LOGE("Unable to open %s. Errno: %d", path, err);
      return kOrvErrIo;
    }
    if (attempt >= kMaxOpenAttempts) {
      return kOrvErrNotAvailable;
    }
    OrvSleepNs(kOpenRetryDelayNs);
  }
}

OrvErr KfeTransportClient::Connect() {
  OrvLockGuard conn(conn_mutex_);
  {
    OrvLockGuard lock(fd_mutex_);
    // A reader that ended by itself leaves its thread object and the descriptors behind, so after
    // a lost peer this still answers kOrvErrExists until Disconnect has run.
    if ((wake_fd_ >= 0 && nwu_fd_ >= 0) || reader_thread_) {
      ORV_LOGE("Attempting to connect to ORV, but already connected.");
      return kOrvErrExists;
    }
  }
  uint32_t changes;
  {
    OrvLockGuard lock(link_mutex_);
    // Noted before the first open, so that a file change during the attempts outdates a failure
    // found by them.
    changes = device_changes_;
  }
  int wake = -1;
  int nwu = -1;
  int pipe_fds[2] = {-1, -1};
  OrvErr err = OpenChannel(wake_path_.c_str(), &wake);
  if (err == kOrvErrNone) {
    err = OpenChannel(nwu_path_.c_str(), &nwu);
  }
  // Only a channel that cannot be opened counts as a refusal by the peer. A failure of the pipe or
  // the thread below leaves the connected flag alone.
  if (err != kOrvErrNone) {
    ReportRefused(changes);
  }
  if (err == kOrvErrNone && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ORV_LOGE("Unable to create pipe, Errno = %d.", errno);
    err = kOrvErrIo;
  }
  {
    OrvLockGuard lock(fd_mutex_);
    // Stored even after a failure, with -1 for what was not opened, so CloseAll is the only
    // cleanup needed. It must also precede the thread, which copies the descriptors when it
    // starts.
    wake_fd_ = wake;
    nwu_fd_ = nwu;
    stop_rd_ = pipe_fds[0];
    stop_wr_ = pipe_fds[1];
  }
  if (err == kOrvErrNone) {
    OrvThreadAttributes attrs;
    err = OrvThread::Create(&KfeTransportClient::ReaderThread, this, kOrvHeapMain, "OrvTransport", &attrs,
                            &reader_thread_);
    if (err != kOrvErrNone) {
      ORV_LOGE("Unable to create TransportThread, Err = %d", static_cast<int>(err));
    }
  }
  if (err != kOrvErrNone) {
    CloseAll();
    return err;
  }
  {
    OrvLockGuard lock(link_mutex_);
    refused_ = false;
    // Looks at the files again instead of assuming true, as one may have vanished since it was
    // opened.
    SetIsConnected(BothDevicesExist());
  }
  return kOrvErrNone;
}

// Call it only when no reader is running, because the reader polls its own copies of these
// descriptors without the lock.
void KfeTransportClient::CloseAll() {
  OrvLockGuard lock(fd_mutex_);
  CloseFd(&stop_rd_);
  CloseFd(&stop_wr_);
  CloseFd(&wake_fd_);
  CloseFd(&nwu_fd_);
}

// Must not be called on the reader thread, which it joins. On a client that was never connected it
// finds no pipe and no thread and has nothing to stop. It leaves the connected flag as it is.
void KfeTransportClient::Disconnect() {
  DeinitShMemTransport();
  OrvLockGuard conn(conn_mutex_);
  int stop_wr;
  {
    OrvLockGuard lock(fd_mutex_);
    stop_wr = stop_wr_;
  }
  if (stop_wr >= 0 && reader_thread_) {
    int stop_rd;
    {
      OrvLockGuard lock(fd_mutex_);
      stop_rd = stop_rd_;
    }
    ORV_LOGD("Signaling transport thread %d %d", stop_rd, stop_wr);
    // The pipe is empty, so the 5 bytes always fit; the reader may already have ended.
    if (write(stop_wr, kQuit, sizeof(kQuit)) != static_cast<ssize_t>(sizeof(kQuit))) {
      ORV_LOGE("Failed to signal transport thread, Errno = %d.", errno);
    }
  }
  // The join comes before CloseAll: a descriptor closed while the reader still polls it could be
  // reused by another open, and the reader would then read from a stranger.
  if (reader_thread_) {
    reader_thread_->Join();
    reader_thread_ = nullptr;
  }
  CloseAll();
  ORV_LOGI("Transport disconnected");
}

// ---- Sending ----------------------------------------------------------------------------------

OrvErr KfeTransportClient::SendLimitedMsg(MsgDesc* desc) {
  OrvLockGuard lock(fd_mutex_);
  int fd = desc->non_wake_up ? nwu_fd_ : wake_fd_;
  if (fd < 0) {
    ORV_LOGE("Attempting to send message on closed connection! %d", fd);
    return kOrvErrNotAvailable;
  }
  ssize_t n = OrvChannelWrite(fd, desc->data, desc->size);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return kOrvErrFull;
    }
    ORV_LOGE("Failed to write message of size %zu with error %d.", static_cast<size_t>(desc->size), errno);
    return kOrvErrIo;
  }
  // A partial write is not continued here, since one write is one envelope. If 600 of 1000 bytes
  // went out, the message counts as failed.
  if (static_cast<uint64_t>(n) != desc->size) {
    ORV_LOGE("Wrote only %zd bytes of %zu byte message.", n, static_cast<size_t>(desc->size));
    return kOrvErrTooBig;
  }
  return kOrvErrNone;
}

OrvErr KfeTransportClient::InitShMemTransport() {
  // A disabled ring is a success, so callers need not tell the two cases apart.
  if (!ShMemTransportEnabled()) {
    return kOrvErrNone;
  }
  int rc;
  int err_no = 0;
  {
    OrvLockGuard lock(fd_mutex_);
    rc = wake_fd_ >= 0 ? OrvChannelControl(wake_fd_, kOrvChannelCmdEnableShMemDoorbell) : -1;
    // Read under the lock, right after the call that set it. A closed channel makes no call and
    // therefore supplies its own code; the value is used only when rc is not 0.
    err_no = wake_fd_ >= 0 ? errno : EBADF;
  }
  if (rc != 0) {
    ORV_LOGE("Failed to enable the shared memory doorbell with error %d.", err_no);
    DeinitShMemTransport();
    return kOrvErrPlatform;
  }
  OrvErr err = OrvShMemTransportClient::InitShMemTransport();
  if (err != kOrvErrNone) {
    DeinitShMemTransport();
  }
  return err;
}

// ---- Reader -----------------------------------------------------------------------------------

void KfeTransportClient::ReaderThread(void* self) { static_cast<KfeTransportClient*>(self)->RunReader(); }

bool KfeTransportClient::ReadOne(int fd, uint32_t channel, bool hung_up) {
  uint8_t buffer[kMaxReadSize] = {};
  ssize_t n = OrvChannelRead(fd, buffer, sizeof(buffer));
  // A wake-up without data is no failure; the reader goes back to waiting.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return true;
  }
  // Zero bytes can mean an empty envelope or the end of the channel, and OrvChannelEnded decides
  // which. An end falls through to the failure below.
  if (n == 0 && !OrvChannelEnded(fd, hung_up)) {
    // An empty envelope: refused (and logged) by the receive path like any malformed one.
    (void)ProcessMsg(buffer, 0, channel == kRxChannelNonWakeUp, channel);
    return true;
  }
  if (n <= 0) {
    ORV_LOGE("Return code %zd from XAL fd. Errno = %d", n, n < 0 ? errno : 0);
    return false;
  }
  // The returned size may exceed the buffer, so it is checked before it is used as a length. Only
  // this message is lost.
  if (static_cast<size_t>(n) > sizeof(buffer)) {
    ORV_LOGE("Dropped a message of %zd bytes, larger than %zu.", n, sizeof(buffer));
    return true;
  }
  // The receive path logs and counts a message it refuses; the next one is read regardless.
  (void)ProcessMsg(buffer, static_cast<size_t>(n), channel == kRxChannelNonWakeUp, channel);
  return true;
}

void KfeTransportClient::RunReader() {
  int wake;
  int nwu;
  int stop;
  {
    // One copy is enough for the thread's lifetime, because the descriptors are closed only after
    // it has been joined.
    OrvLockGuard lock(fd_mutex_);
    wake = wake_fd_;
    nwu = nwu_fd_;
    stop = stop_rd_;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    ORV_LOGE("Poll error. Errno = %d.", errno);
    SetIsConnected(false);
    return;
  }
  struct Reg {
    int fd;
    // EPOLLWAKEUP, on the wake-up channel alone, keeps the system from suspending while an event
    // from it is being handled, provided the process has the capability for it.
    uint32_t events;
  } regs[] = {{wake, EPOLLIN | EPOLLRDHUP | EPOLLWAKEUP}, {nwu, EPOLLIN | EPOLLRDHUP}, {stop, EPOLLIN}};
  for (const Reg& r : regs) {
    epoll_event ev{};
    ev.events = r.events;
    ev.data.fd = r.fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, r.fd, &ev);
  }
  for (;;) {
    epoll_event ev{};
    // Takes one event at a time. The registrations are level-triggered, so whatever is left unread
    // is reported by the next call.
    int n = epoll_wait(ep, &ev, 1, -1);
    if (n < 0) {
      if (errno != EINTR) {
        ORV_LOGD("Poll error. Errno = %d.", errno);
      }
      continue;
    }
    if (n == 0) {
      continue;
    }
    // Without it the client is being released elsewhere and stops this thread soon: what comes
    // until then is still processed.
    ThreadRef hold(this);
    // Runs on every wake-up, whichever descriptor caused it, the stop pipe included.
    PollRxFifo();
    if (ev.data.fd == stop) {
      ORV_LOGD("Stopping transport thread %d %d.", stop, ep);
      break;
    }
    uint32_t channel = ev.data.fd == nwu ? kRxChannelNonWakeUp : kRxChannelWakeUp;
    // Input is read first; a hang-up or error without input is a failed read (it would be
    // reported again at once, forever).
    bool hung_up = (ev.events & (EPOLLHUP | EPOLLRDHUP)) != 0;
    // With one message left after a hang-up, EPOLLIN is still set: the message is read and the
    // loop goes on. Once only the hang-up remains, the result is false and the loop ends.
    bool ok = (ev.events & EPOLLIN) != 0 ? ReadOne(ev.data.fd, channel, hung_up) : false;
    // ReadOne logs its own failures, so only an event without input is logged here. No call has
    // set errno for it, hence the chosen codes.
    if (!ok && (ev.events & EPOLLIN) == 0) {
      ORV_LOGE("Return code %zd from XAL fd. Errno = %d", static_cast<ssize_t>(-1),
               (ev.events & EPOLLERR) != 0 ? EIO : EPIPE);
    }
    if (!ok) {
      // Nothing more can arrive: every later request would only time out, and so would those
      // in flight. The files may stay behind the peer.
      uint32_t changes;
      {
        // The lock is released before ReportRefused, which takes it itself. A file change in
        // between raises the count and cancels the report.
        OrvLockGuard lock(link_mutex_);
        changes = device_changes_;
      }
      ReportRefused(changes);
      FailPendingRequests(kOrvErrIo);
      break;
    }
  }
  // Leaving the loop has already destroyed `hold`, and the client may be on its way to release, so
  // only a local is used from here on.
  close(ep);
}

// ---- Device watch -----------------------------------------------------------------------------

void KfeTransportClient::MonitorThread(void* self) { static_cast<KfeTransportClient*>(self)->RunMonitor(); }

void KfeTransportClient::WakeCallback(int fd, short what, void* self) {
  uint64_t value;
  // The first read resets the counter and the next one fails because the eventfd is non-blocking.
  // Left undrained, the persistent event would fire again.
  while (read(fd, &value, sizeof(value)) > 0) {
  }
  auto* client = static_cast<KfeTransportClient*>(self);
  if (event_base_loopbreak(client->base_) != 0) {
    ORV_LOGE("Failed to abort event loop.");
  }
}

void KfeTransportClient::RunMonitor() {
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) {
    ORV_LOGE("Failed to init inotify.");
    return;
  }
  // Watches the directory, since the files need not exist yet. The move events make a rename into
  // or out of it count like a creation or a deletion.
  if (inotify_add_watch(in, dir_.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    ORV_LOGE("Failed to watch /dev.");
    close(in);
    return;
  }
  event* watch = event_new(base_, in, EV_READ | EV_PERSIST, &KfeTransportClient::InotifyCallback, this);
  event* wake = event_new(base_, wake_fd_monitor_, EV_READ | EV_PERSIST, &KfeTransportClient::WakeCallback, this);
  if (watch == nullptr || wake == nullptr) {
    ORV_LOGE("Failed to allocate event.");
  } else if (event_add(watch, nullptr) != 0 || event_add(wake, nullptr) != 0) {
    ORV_LOGE("Failed to add event.");
  } else {
    {
      // What changed between Init's look and the watch taking effect.
      ThreadRef hold(this);
      if (hold) {
        // Passes false because no change was seen: a refusal already recorded by Connect must stay
        // in force.
        ReportDevices(false);
      }
    }
    // A dispatch that returns for another reason is started again; only stop_ ends the thread.
    while (!stop_.load(std::memory_order_acquire)) {
      if (event_base_dispatch(base_) < 0) {
        ORV_LOGE("Failed to enable event loop.");
      }
    }
  }
  // Reached on success and failure alike, so either event may be null. Both are freed before the
  // inotify descriptor they refer to is closed.
  if (watch != nullptr) {
    event_free(watch);
  }
  if (wake != nullptr) {
    event_free(wake);
  }
  close(in);
}

void KfeTransportClient::InotifyCallback(int fd, short what, void* self) {
  auto* client = static_cast<KfeTransportClient*>(self);
  if (client == nullptr || client->base_ == nullptr) {
    ORV_LOGE("KfeTransportClient is already removed.");
    return;
  }
  ThreadRef hold(client);
  if (hold) {
    client->OnInotifyReadable(fd);
  }
}

void KfeTransportClient::OnInotifyReadable(int fd) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      // An interrupted read also returns: the data stays readable, so the event loop calls back.
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        ORV_LOGE("Failed to read from inotify %d.", errno);
      }
      return;
    }
    if (stop_.load(std::memory_order_acquire)) {
      return;
    }
    // Every event of the read: a creation and a deletion may come in one.
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
      // The record length includes the padded name. With a 16-byte header and two names padded to
      // 16, a read of 64 bytes holds records at 0 and 32; at 64 no header fits and the loop ends.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (off > n) {
        break;
      }
      // Tested before the length, because an overflow record carries no name and would be skipped
      // below.
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: take the state from the files.
        ReportDevices(true);
        continue;
      }
      if (ev->len == 0) {
        continue;
      }
      if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        OnDeviceCreated(ev->name);
      } else if ((ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
        OnDeviceDeleted(ev->name);
      }
    }
  }
}

void KfeTransportClient::OnDeviceCreated(const char* name) {
  if (std::strcmp(name, wake_name_.c_str()) != 0 && std::strcmp(name, nwu_name_.c_str()) != 0) {
    return;
  }
  ORV_LOGD("%s is created.", name);
  // With both files missing, the first creation reports nothing; the second one raises the change
  // count and reports the connection.
  if (BothDevicesExist()) {
    ReportDevices(true);
  }
}

void KfeTransportClient::OnDeviceDeleted(const char* name) {
  if (std::strcmp(name, wake_name_.c_str()) != 0 && std::strcmp(name, nwu_name_.c_str()) != 0) {
    return;
  }
  ORV_LOGD("%s is removed.", name);
  OrvLockGuard lock(link_mutex_);
  // One missing file is enough, and the files are not consulted: if a replacement is already
  // there, its own creation event follows and reports it, so listeners still learn of the break.
  ++device_changes_;
  SetIsConnected(false);
}

}  // namespace orv
