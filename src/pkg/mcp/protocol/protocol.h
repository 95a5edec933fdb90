// JSON-RPC over a Transport: numbered requests matched to their responses
// under a time-out, the peer's requests and notifications handed to
// handlers, and the MCP handshake. One protocol serves one transport for its
// whole life; a reconnect makes a new one.
//
// Every method may be called from any thread. The receive loop runs on a
// thread of its own and holds no reference to the protocol; the peer's
// requests and notifications run on tasks that each hold one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mcp/jsonrpc/message.h"
#include "pkg/mcp/protocol/handshake.h"
#include "pkg/mcp/transport/transport.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::mcp::protocol {

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};

// Payload of a request's failure when nothing of it reached the peer: the
// protocol was closed or the write failed. Only such a request may be sent
// again elsewhere; one that was written may already be running.
struct RequestNotSent {};

// The result value (none for no "result" key) or an error, sent back as
// code -32603.
using RequestHandler = std::function<Result<std::optional<Json>>(const jsonrpc::Request&)>;
using NotificationHandler = std::function<Status(const jsonrpc::Notification&)>;

// A request's one-slot queue: filled once by Resolve or closed by CancelAll.
struct PendingResponse {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<jsonrpc::Response> response{};
  bool closed = false;
  std::string reason{};  // why it was closed; empty reads "request canceled"
  bool woken = false;  // the stop signal or the caller's context
};

class RequestTracker {
 public:
  // Replaces any queue under the same key.
  std::shared_ptr<PendingResponse> Track(const Json& id);
  // Never blocks; false when nothing waits under the response's key.
  bool Resolve(const Json& id, jsonrpc::Response response);
  bool Cancel(const Json& id);
  // The waiter under the key wakes without a response and fails with `reason`.
  bool Fail(const Json& id, std::string reason);
  // Every waiter wakes without a response.
  void CancelAll(std::string reason = {});
  int Count();

 private:
  // Removes and returns the waiter under the key; null when there is none.
  std::shared_ptr<PendingResponse> Take(const Json& id);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PendingResponse>> pending_;
};

// Lines about a peer's notifications: at most one per method per interval,
// so a server that floods them cannot fill the log.
class NotificationLogLimit {
 public:
  static constexpr std::chrono::seconds kInterval{10};
  // Methods past this many share one entry.
  static constexpr std::size_t kMaxMethods = 64;

  // True when a line may be written now; `suppressed` then holds how many
  // of the method went unlogged since its last line.
  bool Allow(const std::string& method, std::chrono::steady_clock::time_point now, int& suppressed);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last{};
    int suppressed = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

class Protocol : public std::enable_shared_from_this<Protocol> {
 public:
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // Starts the transport, then the receive loop: "failed to start transport: ...".
  Status Start();

  // Waits for the matching response, the time-out (zero or less stands for
  // 30 s), the protocol's close, or the cancellation of `ctx`. A response
  // that carries an error fails with "server returned error: <message>"
  // and the response as the error's payload.
  Result<jsonrpc::Response> SendRequest(const Context& ctx, const std::string& method, std::optional<Json> params,
                                        std::chrono::milliseconds timeout);
  Status SendNotification(const std::string& method, std::optional<Json> params);

  void RegisterRequestHandler(const std::string& method, RequestHandler handler);
  void RegisterNotificationHandler(const std::string& method, NotificationHandler handler);

  // The MCP handshake: "initialize" (30 s) asking for kProtocolVersion, then
  // the notification "notifications/initialized" with params {}.
  Result<InitializeResult> Initialize(const Context& ctx, const std::string& client_name,
                                      const std::string& client_version, const ClientCapabilities& capabilities,
                                      const std::vector<std::string>& root_uris);

  // Final: the stop signal, every waiter woken, the transport closed.
  Status Close();
  // Requests sent after the end of the peer's output.
  static constexpr std::string_view kTransportClosed = "transport closed";
  bool IsClosed();

 private:
  friend std::shared_ptr<Protocol> NewProtocol(std::shared_ptr<transport::Transport> transport);
  explicit Protocol(std::shared_ptr<transport::Transport> transport);

  // The loop holds no reference, so the last owner may let go at any moment
  // on any other thread: the destructor then closes the transport and joins
  // the loop, which never runs the destructor itself.
  void ProcessMessages();
  void HandleReceived(Result<std::optional<std::string>> received, bool& stop);
  Status CloseWith(std::string reason);
  // "transport closed", with why when the peer's process is gone.
  std::string EndReason();
  // The error of a request made after the close.
  std::string ClosedText();
  void HandleResponse(jsonrpc::Response response);
  void HandleRequest(const jsonrpc::Request& request);
  void HandleNotification(const jsonrpc::Notification& notification);
  bool HasNotificationHandler(const std::string& method);
  void LogUnhandledNotification(const std::string& method);
  void SendAnswer(const jsonrpc::Response& response, bool is_error);

  std::shared_ptr<transport::Transport> transport_;
  std::atomic<std::int64_t> next_id_{1};
  RequestTracker request_tracker_;
  std::map<std::string, RequestHandler> method_handlers_;
  std::shared_mutex method_handlers_lock_;
  std::map<std::string, NotificationHandler> notification_handlers_;
  std::shared_mutex notification_handlers_lock_;
  NotificationLogLimit notification_log_;
  bool closed_ = false;
  std::string close_reason_{};  // guarded by closed_mu_
  std::shared_mutex closed_mu_;
  Context stop_ = Context::Background();
  CancelFunc raise_stop_{};
  std::jthread loop_{};
};

std::shared_ptr<Protocol> NewProtocol(std::shared_ptr<transport::Transport> transport);

}  // namespace tolvar::mcp::protocol
