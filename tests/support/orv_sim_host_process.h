// One run of a program of this build (orv-sim-host, orv-demo) as a process of its own, with its
// standard output and error on pipes the test reads, and the client that connects to the host.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/orv_refcount.h"
#include "msg/orv_transport_client.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// A platform transport client connected to the host's channels `channel` and its non-wake-up
// twin (in the device directory set with KfeTransportClient::SetDeviceDir); test failures when it
// cannot be made.
void ConnectSimHostClient(const char* channel, refcount::reffed_ptr<OrvTransportClient>* out);

// Used by the test's main thread. The process is killed when the object goes, unless Finish
// reaped it.
class ChildProcess {
 public:
  // Starts `program` with `args`. `err_pipe_size`: when nonzero, the capacity asked for the error
  // pipe.
  ChildProcess(const std::string& program, std::vector<std::string> args, int err_pipe_size = 0);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int sig) const;
  // Stops the process (SIGSTOP) and returns once it has stopped; false when it could not be
  // stopped. SIGCONT runs it again.
  bool Pause() const;
  int err_fd() const { return err_; }

  // Reads standard output until it holds `text` or ends; whether it holds it.
  bool OutputShows(const std::string& text);

  // Reads standard output and then standard error to their ends and reaps the process: its
  // wait status, or -1 when it did not end in time. Until the process has ended its error pipe
  // is left as it is.
  int Finish();

  const std::string& out_text() const { return out_text_; }
  const std::string& err_text() const { return err_text_; }

 private:
  // Appends what `fd` holds, waiting up to 10 s for something; false at its end or when nothing
  // came in time.
  static bool ReadSome(int fd, std::string* text);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
};

// orv-sim-host as a child process.
class SimHostProcess : public ChildProcess {
 public:
  using ChildProcess::ChildProcess;
  // `program` serving `channel` in `dev_dir` on the example board with the registry at `reg`.
  SimHostProcess(const std::string& program, const std::string& dev_dir, const std::string& channel,
                 const std::string& reg, int err_pipe_size = 0)
      : ChildProcess(program, {"--dev-dir", dev_dir, "--channel", channel, "--reg", reg}, err_pipe_size) {}
};

// The client end of a test against a simulated co-processor (orv-sim-host, or a channel peer in
// this process): while it lives, its private directory is where the platform's channels are
// looked for. Made after the library is up and dropped before it goes down, on the test's main
// thread.
class SimHostClient {
 public:
  SimHostClient();
  // Disconnects the client; the channels are looked for in the default directory again.
  ~SimHostClient();
  SimHostClient(const SimHostClient&) = delete;
  SimHostClient& operator=(const SimHostClient&) = delete;

  const std::string& dev_dir() const { return dev_.path(); }
  // Connects to `channel` and its non-wake-up twin in the directory; test failures when it cannot.
  void Connect(const char* channel) { ConnectSimHostClient(channel, &client_); }
  // Null until connected.
  const refcount::reffed_ptr<OrvTransportClient>& client() const { return client_; }

 private:
  TempDir dev_;
  refcount::reffed_ptr<OrvTransportClient> client_;
};

}  // namespace orv::test
