// The server's end of a standard-stream channel: a tool server that runs as
// a child reads one message per line from its input and answers one per line
// on its output, so the framework's server can be shipped as a program.
//
// Receive is called by one task (the server's message loop); Send may be
// called from any number of tasks at once; Close from any task, and it wakes
// a Receive that waits for input.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/mcp/transport/transport.h"
#include "pkg/utils/error.h"

namespace tolvar::inhouse_mcp::framework {

// Longer lines are skipped whole and reported as a receive error.
inline constexpr std::size_t kMaxServerLineLength = 64 * 1024 * 1024;

class StdioServerTransport : public mcp::transport::Transport {
 public:
  // Defaults to the process's standard input and output; the descriptors
  // stay open after Close (they are not ours).
  explicit StdioServerTransport(int input_fd = 0, int output_fd = 1,
                                std::size_t max_line_length = kMaxServerLineLength);
  ~StdioServerTransport() override;
  StdioServerTransport(const StdioServerTransport&) = delete;
  StdioServerTransport& operator=(const StdioServerTransport&) = delete;

  Status Close() override;
  bool IsRunning() override;
  // The end of the input, or Close, is reported as no message.
  Result<std::optional<std::string>> Receive() override;
  Status Send(std::string_view message) override;
  Status Start() override;

  // Returns once the input has ended or the transport was closed.
  void WaitUntilEnded();

 private:
  void MarkInputEnded();
  // Reads more input into buffer_; false at the end of input or on Close.
  Result<bool> Fill();

  int input_fd_;
  int output_fd_;
  std::size_t max_line_length_;
  int wake_[2] = {-1, -1};  // written by Close to wake a waiting read

  std::mutex state_mu_;
  std::condition_variable ended_cv_;
  bool running_ = false;
  bool closed_ = false;
  bool input_ended_ = false;  // written by the receiving task under state_mu_

  std::string buffer_{};  // only the receiving task touches it

  std::mutex write_mu_;
};

}  // namespace tolvar::inhouse_mcp::framework
