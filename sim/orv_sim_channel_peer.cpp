#include "sim/orv_sim_channel_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "compat/orv_channel.h"
#include "core/orv_log.h"

namespace orv {

namespace {

constexpr char kNonWakeUpSuffix[] = ".non_wake_up";
constexpr size_t kMaxReadSize = 1024;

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
  ssize_t n = compat::ChannelWrite(fd, desc->data, desc->size);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? kOrvErrFull : kOrvErrIo;
  }
  return static_cast<uint64_t>(n) == desc->size ? kOrvErrNone : kOrvErrTooBig;
}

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
        shutdown(fd, SHUT_RDWR);
      }
    }
  }
  OrvTransportServer::SetIsConnected(connected);
}

void OrvSimChannelTransport::Close() {
  {
    OrvLockGuard lock(fd_mutex_);
    CloseFd(&wake_fd_);
    CloseFd(&nwu_fd_);
  }
  SetIsConnected(false);
}

// ---- Peer ---------------------------------------------------------------------------------

OrvErr OrvSimChannelPeer::Create(const char* dir, const char* wake_up_name,
                                 refcount::reffed_ptr<OrvSimChannelPeer>* out) {
  OrvSimChannelPeer* peer = new (kOrvHeapMain) OrvSimChannelPeer();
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
  const char* sep = dir_len > 0 && dir[dir_len - 1] == '/' ? "" : "/";
  if (wake_path_.appendf("%s%s%s", dir, sep, wake_up_name) != kOrvErrNone ||
      nwu_path_.appendf("%s%s", wake_path_.c_str(), kNonWakeUpSuffix) != kOrvErrNone) {
    return kOrvErrNoMem;
  }
  if (nwu_path_.length() >= sizeof(sockaddr_un::sun_path)) {
    ORV_LOGE("Socket path %s too long.", nwu_path_.c_str());
    return kOrvErrInvalidArg;
  }
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_listener_ = compat::ChannelListen(wake_path_.c_str());
  nwu_listener_ = compat::ChannelListen(nwu_path_.c_str());
  if (stop_fd_ < 0 || epoll_fd_ < 0 || wake_listener_ < 0 || nwu_listener_ < 0) {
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
  return OrvThread::Create(&OrvSimChannelPeer::Thread, this, kOrvHeapMain, "OrvChannelPeer", &attrs, &thread_);
}

void OrvSimChannelPeer::Deinit() {
  if (thread_) {
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) {
      thread_->Join();
    }
    thread_ = nullptr;
  }
  if (transport_) {
    transport_->Close();
    transport_ = nullptr;
  }
  CloseFd(&wake_conn_);
  CloseFd(&nwu_conn_);
  if (wake_listener_ >= 0) {
    unlink(wake_path_.c_str());
  }
  if (nwu_listener_ >= 0) {
    unlink(nwu_path_.c_str());
  }
  CloseFd(&wake_listener_);
  CloseFd(&nwu_listener_);
  CloseFd(&epoll_fd_);
  CloseFd(&stop_fd_);
}

void OrvSimChannelPeer::RemoveChannel(bool non_wake_up) {
  unlink(non_wake_up ? nwu_path_.c_str() : wake_path_.c_str());
}

void OrvSimChannelPeer::Thread(void* self) { static_cast<OrvSimChannelPeer*>(self)->Run(); }

void OrvSimChannelPeer::Run() {
  for (;;) {
    epoll_event ev{};
    int n = epoll_wait(epoll_fd_, &ev, 1, -1);
    if (n <= 0) {
      continue;
    }
    int fd = ev.data.fd;
    if (fd == stop_fd_) {
      return;
    }
    if (fd == wake_listener_ || fd == nwu_listener_) {
      Accept(fd, fd == nwu_listener_);
      continue;
    }
    bool non_wake_up = fd == nwu_conn_;
    if ((ev.events & EPOLLIN) == 0 || !Read(fd, non_wake_up)) {
      bool client_gone = fd == wake_conn_;
      DropConnection(fd);
      if (client_gone && transport_) {
        // Nothing sent to this client can arrive any more.
        transport_->Close();
        transport_ = nullptr;
      }
    }
  }
}

void OrvSimChannelPeer::Accept(int listener, bool non_wake_up) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  if (!non_wake_up) {
    // A new client: the previous one, if any, is gone or going.
    if (transport_) {
      transport_->Close();
      transport_ = nullptr;
    }
    DropConnection(nwu_conn_);
    DropConnection(wake_conn_);
    OrvSimChannelTransport* transport = new (kOrvHeapMain) OrvSimChannelTransport();
    if (transport == nullptr || transport->Init() != kOrvErrNone) {
      if (transport != nullptr) {
        transport->Release();
      }
      close(fd);
      return;
    }
    transport_.reset(transport, refcount::kAdoptRef);
    clients_.fetch_add(1, std::memory_order_relaxed);
  } else {
    DropConnection(nwu_conn_);
  }
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (!transport_ || dup_fd < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    CloseFd(&dup_fd);
    close(fd);
    return;
  }
  transport_->SetChannel(non_wake_up, dup_fd);
  (non_wake_up ? nwu_conn_ : wake_conn_) = fd;
}

bool OrvSimChannelPeer::Read(int fd, bool non_wake_up) {
  uint8_t buffer[kMaxReadSize];
  ssize_t n = compat::ChannelRead(fd, buffer, sizeof(buffer));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return true;
  }
  if (n <= 0) {
    return false;
  }
  if (static_cast<size_t>(n) > sizeof(buffer)) {
    ORV_LOGE("Dropped a message of %zd bytes, larger than %zu.", n, sizeof(buffer));
    return true;
  }
  (non_wake_up ? nwu_received_ : wake_received_).fetch_add(1, std::memory_order_relaxed);
  if (transport_) {
    transport_->ProcessMsg(buffer, static_cast<size_t>(n), non_wake_up, non_wake_up ? 1 : 0);
  }
  return true;
}

void OrvSimChannelPeer::DropConnection(int fd) {
  if (fd < 0) {
    return;
  }
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  if (fd == wake_conn_) {
    wake_conn_ = -1;
  }
  if (fd == nwu_conn_) {
    nwu_conn_ = -1;
  }
}

}  // namespace orv
