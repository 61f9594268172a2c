// The simulated co-processor's end of the two channels: it listens on two UNIX SOCK_SEQPACKET
// socket files in a directory (the wake-up channel and the same name followed by
// ".non_wake_up"), and serves every client that connects through a transport server of its own,
// so requests reach the framework's server manager exactly as they would on the co-processor.
// One thread ("OrvChannelPeer") accepts and reads; a new wake-up connection starts a new
// transport, and the non-wake-up connection that its process makes next joins it (pairing as
// compat/orv_channel.h describes). Up to kMaxClients clients are served at once; a wake-up
// connection that no non-wake-up connection joins within the pairing time is closed, so that
// connections which never pair cannot keep every other client out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_string.h"
#include "core/orv_thread.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_transport.h"

namespace orv {

// The transport server of one connected client: writes go to the socket of the channel the
// message's flag selects. Requests go to the server manager.
// Any thread, as every transport; the peer's thread feeds its receive side.
class OrvSimChannelTransport : public OrvTransportServer {
 public:
  static constexpr uint64_t kMaxMsgSize = 1012;

  OrvSimChannelTransport() { set_max_msg_size(kMaxMsgSize); }
  ~OrvSimChannelTransport() override;
  // kOrvErrNotAvailable on a channel without connection, kOrvErrFull when the socket is full,
  // kOrvErrTooBig for a short write, kOrvErrIo for another failure.
  OrvErr SendLimitedMsg(MsgDesc* desc) override ORV_EXCLUDES(fd_mutex_);

  // Takes the socket of one channel, closing the one it had.
  void SetChannel(bool non_wake_up, int fd) ORV_EXCLUDES(fd_mutex_);
  // Closes both sockets and marks the transport disconnected, so later sends fail at once.
  void Close() ORV_EXCLUDES(fd_mutex_);
  // When the transport gives up retransmitting (a client that stopped reading), the connection
  // is shut down too, so the client sees it end and the peer's reader drops it.
  void SetIsConnected(bool connected) override ORV_EXCLUDES(fd_mutex_);

 private:
  OrvMutex fd_mutex_;
  int wake_fd_ ORV_GUARDED_BY(fd_mutex_) = -1;
  int nwu_fd_ ORV_GUARDED_BY(fd_mutex_) = -1;
};

// Create and RemoveChannel from the test's thread, which drops the last reference too; the
// counters from any thread.
class OrvSimChannelPeer : public OrvRefCounted {
 public:
  static constexpr size_t kMaxClients = 16;
  // How long a wake-up connection waits for its non-wake-up partner. A client opens the second
  // channel right after the first (within milliseconds, its retries included).
  static constexpr std::chrono::milliseconds kPairingTime{5000};

  // Binds and listens on `dir`/`wake_up_name` and its ".non_wake_up" partner and starts the
  // thread. The server manager must be up. A socket file left by a peer that is gone is replaced;
  // kOrvErrExists when a name is taken by a socket another peer listens on or by a file that is
  // not a socket, which is left as it is. kOrvErrInvalidArg for names too long for a socket path,
  // kOrvErrIo when a socket cannot be set up, kOrvErrNoMem without memory, or the thread's error.
  static OrvErr Create(const char* dir, const char* wake_up_name, refcount::reffed_ptr<OrvSimChannelPeer>* out,
                       std::chrono::milliseconds pairing_time = kPairingTime);

  ~OrvSimChannelPeer() override;
  // Stops the thread, closes every socket and removes the socket files it made (a file that
  // has taken one's name since stays).
  void Deinit() override;

  // Removes one socket file, as if the device vanished; connections stay as they are.
  void RemoveChannel(bool non_wake_up);
  // Envelopes received on each channel so far.
  uint64_t received(bool non_wake_up) const {
    return (non_wake_up ? nwu_received_ : wake_received_).load(std::memory_order_relaxed);
  }
  // Clients served so far (wake-up connections accepted).
  uint64_t clients() const { return clients_served_.load(std::memory_order_relaxed); }

 private:
  // The two connections of one client and the transport that serves them.
  struct Client {
    refcount::reffed_ptr<OrvSimChannelTransport> transport;
    int wake_fd = -1;
    int nwu_fd = -1;
    // The process that connected, and whether a non-wake-up connection has joined.
    pid_t pid = 0;
    bool paired = false;
    // Accept order of the wake-up connection, and when it came.
    uint64_t order = 0;
    std::chrono::steady_clock::time_point accepted_at;
  };
  // A file this peer bound, so that only that one is removed at the end.
  struct SocketFile {
    OrvString path;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  explicit OrvSimChannelPeer(std::chrono::milliseconds pairing_time) : pairing_time_(pairing_time) {}
  OrvErr Start(const char* dir, const char* wake_up_name);
  // Listens on `file`'s path and notes which file that made.
  OrvErr Listen(SocketFile* file, int* listener);
  static void Thread(void* self);
  void Run();
  void AcceptWakeUp();
  void AcceptNonWakeUp();
  // The client whose connection `fd` is, and on which channel; null for none.
  Client* FindClient(int fd, bool* non_wake_up);
  // One envelope from a connection; false when it ended. `hung_up`: the poll events of the read
  // report a hang-up.
  bool Read(Client* client, bool non_wake_up, bool hung_up);
  void DropConnection(int* fd);
  void EndClient(Client* client);
  // Ends the clients whose wake-up connection has waited out the pairing time; how long until
  // the next one has (-1: none waits), in milliseconds for epoll_wait.
  int EndUnpaired();

  const std::chrono::milliseconds pairing_time_;
  SocketFile wake_file_;
  SocketFile nwu_file_;
  int wake_listener_ = -1;
  int nwu_listener_ = -1;
  int stop_fd_ = -1;
  int epoll_fd_ = -1;
  refcount::reffed_ptr<OrvThread> thread_;
  // Used only by the peer's thread while it runs, and by Deinit once it has ended.
  Client clients_[kMaxClients];
  uint64_t accepted_ = 0;
  std::atomic<uint64_t> wake_received_{0};
  std::atomic<uint64_t> nwu_received_{0};
  std::atomic<uint64_t> clients_served_{0};
};

}  // namespace orv
