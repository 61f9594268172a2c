/*
 * Runs an epoll loop on one thread that turns socket connections into transports and their
 * envelopes into ProcessMsg calls. Each connection is held through two descriptors: the peer reads
 * and polls one, and the client's transport writes to a duplicate under its own mutex, so senders
 * on other threads never touch the client table. A wake-up connection takes a free slot, and a
 * non-wake-up connection is matched to it by process id. A transport that gives up shuts its
 * sockets down, which the loop sees as a hang-up and answers by freeing the slot. Deinit stops the
 * loop before it tears down what the loop uses.
 */
#include "sim/orv_sim_channel_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "compat/orv_channel.h"
#include "core/orv_log.h"

namespace orv {

namespace {

constexpr char kNonWakeUpSuffix[] = ".non_wake_up";
constexpr size_t kMaxReadSize = 1024;

// Resets the descriptor to -1, so the overlapping teardown paths (Close and then the destructor,
// for one) never close a number the process has since reused.
void CloseFd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

}  // namespace

// ---- Transport ----------------------------------------------------------------------------

OrvSimChannelTransport::~OrvSimChannelTransport() {
  OrvLockGuard lock(fd_mutex_);
  CloseFd(&wake_fd_);
  CloseFd(&nwu_fd_);
}

OrvErr OrvSimChannelTransport::SendLimitedMsg(MsgDesc* desc) {
  OrvLockGuard lock(fd_mutex_);
  int fd = desc->non_wake_up ? nwu_fd_ : wake_fd_;
  if (fd < 0) {
    return kOrvErrNotAvailable;
  }
  // The lock is held across the write, so SetChannel or Close cannot close this descriptor while
  // it is in use.
  ssize_t n = compat::ChannelWrite(fd, desc->data, desc->size);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? kOrvErrFull : kOrvErrIo;
  }
  return static_cast<uint64_t>(n) == desc->size ? kOrvErrNone : kOrvErrTooBig;
}

// Takes ownership of `fd`. Passing -1 just leaves the channel without a connection, as the loop
// does when a non-wake-up connection ends.
void OrvSimChannelTransport::SetChannel(bool non_wake_up, int fd) {
  OrvLockGuard lock(fd_mutex_);
  int* slot = non_wake_up ? &nwu_fd_ : &wake_fd_;
  CloseFd(slot);
  *slot = fd;
}

void OrvSimChannelTransport::SetIsConnected(bool connected) {
  if (!connected) {
    OrvLockGuard lock(fd_mutex_);
    for (int fd : {wake_fd_, nwu_fd_}) {
      if (fd >= 0) {
        // Shutdown acts on the socket itself, so the peer's descriptor for it reports the hang-up
        // too. Closing the duplicate here would leave the connection open through the peer's one.
        shutdown(fd, SHUT_RDWR);
      }
    }
  }
  OrvTransportServer::SetIsConnected(connected);
}

void OrvSimChannelTransport::Close() {
  {
    // The lock ends with this block because SetIsConnected takes it again. With both descriptors
    // already -1, that call has nothing left to shut down.
    OrvLockGuard lock(fd_mutex_);
    CloseFd(&wake_fd_);
    CloseFd(&nwu_fd_);
  }
  SetIsConnected(false);
}

// ---- Peer ---------------------------------------------------------------------------------

OrvErr OrvSimChannelPeer::Create(const char* dir, const char* wake_up_name,
                                 refcount::reffed_ptr<OrvSimChannelPeer>* out, std::chrono::milliseconds pairing_time) {
  OrvSimChannelPeer* peer = new (kOrvHeapMain) OrvSimChannelPeer(pairing_time);
  if (peer == nullptr) {
    return kOrvErrNoMem;
  }
  refcount::reffed_ptr<OrvSimChannelPeer> ref(peer, refcount::kAdoptRef);
  OrvErr err = peer->Start(dir, wake_up_name);
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(ref);
  return kOrvErrNone;
}

OrvSimChannelPeer::~OrvSimChannelPeer() = default;

OrvErr OrvSimChannelPeer::Start(const char* dir, const char* wake_up_name) {
  size_t dir_len = std::strlen(dir);
  // A directory of "/tmp/" or "/tmp" with the name "x" gives "/tmp/x" and "/tmp/x.non_wake_up"
  // either way.
  const char* sep = dir_len > 0 && dir[dir_len - 1] == '/' ? "" : "/";
  if (wake_file_.path.appendf("%s%s%s", dir, sep, wake_up_name) != kOrvErrNone ||
      nwu_file_.path.appendf("%s%s", wake_file_.path.c_str(), kNonWakeUpSuffix) != kOrvErrNone) {
    return kOrvErrNoMem;
  }
  // Checking the longer path covers both. On Linux sun_path holds 108 bytes with the terminating
  // null, so this path may have 107 characters and the wake-up path, 12 shorter, 95.
  if (nwu_file_.path.length() >= sizeof(sockaddr_un::sun_path)) {
    ORV_LOGE("Socket path %s too long.", nwu_file_.path.c_str());
    return kOrvErrInvalidArg;
  }
  OrvErr err = Listen(&wake_file_, &wake_listener_);
  if (err == kOrvErrNone) {
    err = Listen(&nwu_file_, &nwu_listener_);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (stop_fd_ < 0 || epoll_fd_ < 0) {
    ORV_LOGE("Failed to set up the channel sockets in %s: %d", dir, errno);
    return kOrvErrIo;
  }
  for (int fd : {stop_fd_, wake_listener_, nwu_listener_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return kOrvErrIo;
    }
  }
  OrvThreadAttributes attrs;
  // Started last, because the loop uses the listeners, the epoll set and the stop descriptor from
  // its first pass.
  return OrvThread::Create(&OrvSimChannelPeer::Thread, this, kOrvHeapMain, "OrvChannelPeer", &attrs, &thread_);
}

OrvErr OrvSimChannelPeer::Listen(SocketFile* file, int* listener) {
  const char* path = file->path.c_str();
  int fd = compat::ChannelListen(path);
  if (fd < 0) {
    // Saved at once, since logging may change errno.
    int err = errno;
    if (err == EEXIST) {
      ORV_LOGE("Cannot serve %s: a file that is not a socket has that name.", path);
      return kOrvErrExists;
    }
    if (err == EADDRINUSE) {
      ORV_LOGE("Cannot serve %s: another process listens on that socket.", path);
      return kOrvErrExists;
    }
    ORV_LOGE("Failed to listen on %s: %d", path, err);
    return kOrvErrIo;
  }
  *listener = fd;
  // Device and inode identify the file just made. An inode still 0 tells Deinit that this path was
  // never noted as the peer's own.
  struct stat st {};
  if (lstat(path, &st) != 0) {
    ORV_LOGE("Socket %s vanished as it was made: %d", path, errno);
    return kOrvErrIo;
  }
  file->dev = st.st_dev;
  file->ino = st.st_ino;
  return kOrvErrNone;
}

void OrvSimChannelPeer::Deinit() {
  if (thread_) {
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) {
      thread_->Join();
    }
    thread_ = nullptr;
  }
  // Runs after the join because the client table has no lock, and before the epoll descriptor
  // closes because EndClient removes connections from that set.
  for (Client& client : clients_) {
    EndClient(&client);
  }
  for (SocketFile* file : {&wake_file_, &nwu_file_}) {
    struct stat st {};
    if (file->ino != 0 && lstat(file->path.c_str(), &st) == 0 && st.st_dev == file->dev && st.st_ino == file->ino) {
      unlink(file->path.c_str());
    }
  }
  CloseFd(&wake_listener_);
  CloseFd(&nwu_listener_);
  CloseFd(&epoll_fd_);
  CloseFd(&stop_fd_);
}

void OrvSimChannelPeer::RemoveChannel(bool non_wake_up) {
  // The listener stays open, but a new client can no longer reach it by path.
  unlink(non_wake_up ? nwu_file_.path.c_str() : wake_file_.path.c_str());
}

void OrvSimChannelPeer::Thread(void* self) { static_cast<OrvSimChannelPeer*>(self)->Run(); }

void OrvSimChannelPeer::Run() {
  for (;;) {
    epoll_event ev{};
    // Fetches one event at a time, so handling an event that closes a descriptor cannot leave a
    // stale event for it in a batch. Expired clients are ended before each wait.
    int n = epoll_wait(epoll_fd_, &ev, 1, EndUnpaired());
    // A timeout or an interrupted wait goes round again, and EndUnpaired then works out a new
    // timeout.
    if (n <= 0) {
      continue;
    }
    int fd = ev.data.fd;
    if (fd == stop_fd_) {
      return;
    }
    if (fd == wake_listener_) {
      AcceptWakeUp();
      continue;
    }
    if (fd == nwu_listener_) {
      AcceptNonWakeUp();
      continue;
    }
    bool non_wake_up = false;
    Client* client = FindClient(fd, &non_wake_up);
    bool hung_up = (ev.events & (EPOLLHUP | EPOLLRDHUP)) != 0;
    // Input is read before a hang-up is acted on. Polling is level-triggered, so a closed
    // connection with three envelopes queued is read one envelope per pass and ended only once
    // Read reports the end.
    if (client == nullptr || ((ev.events & EPOLLIN) != 0 && Read(client, non_wake_up, hung_up))) {
      continue;
    }
    // Losing the non-wake-up connection keeps the client. It still counts as paired, so the
    // pairing time no longer applies and no other connection can join it.
    if (non_wake_up) {
      DropConnection(&client->nwu_fd);
      client->transport->SetChannel(true, -1);
    } else {
      // Nothing sent to this client can arrive any more.
      EndClient(client);
    }
  }
}

namespace {

// The connection's process, or 0 when the socket does not tell.
pid_t PeerProcess(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

// Whether the other end has closed `fd`. Such a wake-up connection (one that only probed the
// socket, say) takes no partner; the loop reads what it still holds and then ends it.
bool HungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// Reads `fd` on the peer's epoll set, and a duplicate for the transport to write on: true with
// `*dup_fd` set, or false with nothing registered.
bool Register(int epoll_fd, int fd, int* dup_fd) {
  *dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  // When either step fails the duplicate is closed here, while `fd` stays the caller's to close.
  if (*dup_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ORV_LOGE("Failed to serve a channel connection: %d", errno);
    CloseFd(dup_fd);
    return false;
  }
  return true;
}

}  // namespace

// Accepts until the queue is empty, which needs a non-blocking listener: AcceptNonWakeUp calls
// this too, when nothing may be waiting.
void OrvSimChannelPeer::AcceptWakeUp() {
  for (;;) {
    int fd = accept4(wake_listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    Client* client = nullptr;
    for (Client& slot : clients_) {
      if (!slot.transport) {
        client = &slot;
        break;
      }
    }
    if (client == nullptr) {
      ORV_LOGE("Refused a wake-up connection: %zu clients are served already.", kMaxClients);
      close(fd);
      continue;
    }
    OrvSimChannelTransport* transport = new (kOrvHeapMain) OrvSimChannelTransport();
    refcount::reffed_ptr<OrvSimChannelTransport> ref(transport, refcount::kAdoptRef);
    int dup_fd = -1;
    // Register comes last, so a transport that fails to initialise leaves nothing in the epoll
    // set.
    if (transport == nullptr || transport->Init() != kOrvErrNone || !Register(epoll_fd_, fd, &dup_fd)) {
      ORV_LOGE("Refused a wake-up connection: its transport could not be set up.");
      close(fd);
      continue;
    }
    transport->SetChannel(false, dup_fd);
    client->transport = std::move(ref);
    client->wake_fd = fd;
    client->pid = PeerProcess(fd);
    // Slots are reused, so the state of the previous client has to be reset.
    client->paired = false;
    client->order = ++accepted_;
    client->accepted_at = std::chrono::steady_clock::now();
    clients_served_.fetch_add(1, std::memory_order_relaxed);
  }
}

void OrvSimChannelPeer::AcceptNonWakeUp() {
  for (;;) {
    int fd = accept4(nwu_listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    // The wake-up connection a process made before this one is queued already.
    AcceptWakeUp();
    pid_t pid = PeerProcess(fd);
    Client* partner = nullptr;
    for (Client& client : clients_) {
      // The oldest unpaired connection of the process wins: with wake-up connections 3 and 5
      // waiting, the first non-wake-up connection joins 3 and the next joins 5. An unknown
      // process, 0, matches nothing.
      if (client.transport && !client.paired && pid != 0 && client.pid == pid && !HungUp(client.wake_fd) &&
          (partner == nullptr || client.order < partner->order)) {
        partner = &client;
      }
    }
    int dup_fd = -1;
    if (partner == nullptr) {
      ORV_LOGW("Refused a non-wake-up connection of process %d: it has no wake-up connection to join.",
               static_cast<int>(pid));
      close(fd);
      continue;
    }
    if (!Register(epoll_fd_, fd, &dup_fd)) {
      close(fd);
      continue;
    }
    partner->transport->SetChannel(true, dup_fd);
    partner->nwu_fd = fd;
    partner->paired = true;
  }
}

OrvSimChannelPeer::Client* OrvSimChannelPeer::FindClient(int fd, bool* non_wake_up) {
  for (Client& client : clients_) {
    if (client.transport && (client.wake_fd == fd || client.nwu_fd == fd)) {
      *non_wake_up = client.nwu_fd == fd;
      return &client;
    }
  }
  return nullptr;
}

bool OrvSimChannelPeer::Read(Client* client, bool non_wake_up, bool hung_up) {
  uint8_t buffer[kMaxReadSize];
  int fd = non_wake_up ? client->nwu_fd : client->wake_fd;
  ssize_t n = compat::ChannelRead(fd, buffer, sizeof(buffer));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return true;
  }
  // On a SOCK_SEQPACKET socket a read of 0 bytes can mean an empty envelope or the end of the
  // connection, so ChannelEnded decides.
  if (n == 0 && !compat::ChannelEnded(fd, hung_up)) {
    // An empty envelope: refused (logged and counted) by the receive path like any malformed one.
    (void)client->transport->ProcessMsg(buffer, 0, non_wake_up, non_wake_up ? 1 : 0);
    return true;
  }
  if (n <= 0) {
    return false;
  }
  // A count above the buffer's 1024 bytes means the envelope did not fit. It is dropped before it
  // is counted, and the connection goes on.
  if (static_cast<size_t>(n) > sizeof(buffer)) {
    ORV_LOGE("Dropped a message of %zd bytes, larger than %zu.", n, sizeof(buffer));
    return true;
  }
  (non_wake_up ? nwu_received_ : wake_received_).fetch_add(1, std::memory_order_relaxed);
  // What the transport refuses it logs and counts; the connection goes on.
  (void)client->transport->ProcessMsg(buffer, static_cast<size_t>(n), non_wake_up, non_wake_up ? 1 : 0);
  return true;
}

void OrvSimChannelPeer::DropConnection(int* fd) {
  if (*fd >= 0) {
    // Removed explicitly because the transport may still hold a duplicate. Closing this descriptor
    // alone would then keep the registration alive, with events carrying a number that is no
    // longer valid.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, *fd, nullptr);
    CloseFd(fd);
  }
}

int OrvSimChannelPeer::EndUnpaired() {
  const auto now = std::chrono::steady_clock::now();
  auto wait = std::chrono::steady_clock::duration::max();
  for (Client& client : clients_) {
    if (!client.transport || client.paired) {
      continue;
    }
    const auto left = client.accepted_at + pairing_time_ - now;
    if (left <= left.zero()) {
      ORV_LOGW("Closed a wake-up connection of process %d: no non-wake-up connection joined it in %lld ms.",
               static_cast<int>(client.pid), static_cast<long long>(pairing_time_.count()));
      EndClient(&client);
    } else {
      wait = std::min(wait, left);
    }
  }
  if (wait == std::chrono::steady_clock::duration::max()) {
    return -1;
  }
  // Rounded up, so that the wait never ends before the time is out.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void OrvSimChannelPeer::EndClient(Client* client) {
  if (!client->transport) {
    return;
  }
  DropConnection(&client->nwu_fd);
  DropConnection(&client->wake_fd);
  // Closed before the reference is dropped, so a transport that someone else still holds fails its
  // sends. The null transport then marks the slot free, which also makes a second call do nothing.
  client->transport->Close();
  client->transport = nullptr;
}

}  // namespace orv
