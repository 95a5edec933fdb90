// The in-process channel between a tool server inside the program and its
// one client: two bounded queues of whole messages and one stop signal
// shared by both ends.
//
// Thread safety: each end may be used from any thread; one sender and one
// receiver may block at once. mu_ guards an end's running flag, the pair's
// own lock its queues and the stop, and Close wakes every waiter of the pair.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/mcp/transport/transport.h"
#include "pkg/utils/error.h"

namespace tolvar::inhouse_mcp::framework {

inline constexpr std::size_t kQueueCapacity = 10;

namespace detail {
struct PairState;
}

// One end of a pair. Every end sends into its first queue and receives from
// its second; the server's end has them crossed. No operation fails: after
// the pair has stopped, Send drops the message and Receive reports the end.
class Transport : public mcp::transport::Transport {
 public:
  Transport(std::shared_ptr<detail::PairState> state, int send_queue, int receive_queue);

  Status Close() override;
  bool IsRunning() override;
  Result<std::optional<std::string>> Receive() override;
  Status Send(std::string_view message) override;
  Status Start() override;

 private:
  std::shared_ptr<detail::PairState> state_;
  int client_to_server_;
  int server_to_client_;
  bool is_running_ = false;
  std::shared_mutex mu_;
};

struct TransportPair {
  std::shared_ptr<Transport> client{};
  std::shared_ptr<Transport> server{};
};

// Two queues of kQueueCapacity and one stop signal; both ends not running.
TransportPair NewTransportPair();

}  // namespace tolvar::inhouse_mcp::framework
