// A tool server as a child process: one JSON-RPC message per line on its
// standard input and output; its standard error goes to a log file of its
// own (or the application log).
//
// Thread safety: Send, Receive, Close, IsRunning and State may be called
// from any thread. The write lock serialises Start, Send and Close (Close
// first cancels a write stuck on a full pipe); the queue lock guards the
// lines and errors the reader thread adds and Receive takes; the exit lock
// guards why the process ended, which the exit watcher thread sets. Setters
// go before Start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mcp/transport/transport.h"
#include "pkg/utils/context.h"
#include "platform/process/process.h"

namespace tolvar::mcp::transport {

// Lines of standard output up to this many bytes before the line feed; a
// longer one is dropped up to its line feed and reported, and reading goes on.
inline constexpr std::size_t kMaxLineLength = 16 * 1024 * 1024;
// Lines of standard error up to this many bytes.
inline constexpr std::size_t kMaxStderrLineLength = 64 * 1024 - 1;
// A log file over this size is emptied when the server starts.
inline constexpr std::uintmax_t kMaxLogFileSize = 2 * 1024 * 1024;
// While the server runs its log grows to this size, then becomes the one
// older copy ("<log>.1") and a new file begins; without a log file, no more
// than this goes to the application log.
inline constexpr std::uintmax_t kMaxRunningLogSize = 10 * 1024 * 1024;
inline constexpr std::size_t kQueueCapacity = 10;
inline constexpr std::chrono::seconds kExitGrace{3};

class StdioTransport : public Transport {
 public:
  ~StdioTransport() override;

  Status Close() override;
  bool IsRunning() override;
  Result<std::optional<std::string>> Receive() override;
  Status Send(std::string_view message) override;
  Status Start() override;
  // Ended (with its exit) as soon as the process is gone, stopped while it
  // is stopped by a signal; after Close, ended.
  PeerState State() override;

  // How long Close waits for the child to end by itself before it kills it.
  void SetExitGraceForTesting(std::chrono::milliseconds grace) { exit_grace_ = grace; }
  // Values never written to the log; those under 6 bytes are left alone
  // (too short to tell from ordinary words). Set before Start.
  void SetSecretValues(std::vector<std::string> values);
  int PidForTesting() const { return process_ ? process_->pid() : -1; }

 private:
  friend Result<std::unique_ptr<StdioTransport>> NewStdioTransport(std::string, std::vector<std::string>,
                                                                   std::vector<std::string>, std::string,
                                                                   std::string);
  StdioTransport() = default;

  void ReadLoop();
  void CopyStderr();
  // Waits for the process's end; once it is gone the output is ended too,
  // even when something it left behind still holds the pipe.
  void WatchExit();
  // False when the transport stopped before the line was taken.
  bool Deliver(std::string line);
  void PushError(Error err);

  process::Options options_{};
  std::optional<process::Pipes> pipes_{};
  std::unique_ptr<process::Process> process_{};

  // Queues of lines and of the reader's error, and the stop signal.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::string> messages_{};
  std::deque<Error> errors_{};
  bool stopped_ = false;
  bool queues_closed_ = false;
  bool output_ended_ = false;  // the reader is done: end of output or a read error

  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> running_{false};
  std::string log_file_path_{};
  std::string server_name_{};
  std::vector<std::string> secret_values_{};
  std::chrono::milliseconds exit_grace_{kExitGrace};

  // Cancelled by Close: wakes a write stuck on a full pipe and the readers.
  Context write_ctx_ = Context::Background();
  CancelFunc cancel_write_{};
  Context read_ctx_ = Context::Background();
  CancelFunc cancel_read_{};
  Context stderr_ctx_ = Context::Background();
  CancelFunc cancel_stderr_{};

  std::jthread reader_{};
  std::jthread stderr_copier_{};
  std::jthread exit_watcher_{};
  // Why the process ended, once the watcher saw it end before Close.
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  std::optional<std::string> ended_{};
  std::atomic<bool> forced_end_{false};
  std::mutex stderr_done_mu_;
  std::condition_variable stderr_done_cv_;
  bool stderr_done_ = false;
};

// The child is described, its three pipes are made; nothing runs yet.
// `env` holds "NAME=value" entries and is the child's whole environment;
// empty leaves it ours. An empty `log_file_path` sends standard error to the
// application log.
Result<std::unique_ptr<StdioTransport>> NewStdioTransport(std::string command, std::vector<std::string> args,
                                                          std::vector<std::string> env, std::string server_name,
                                                          std::string log_file_path);

}  // namespace tolvar::mcp::transport
