// A test host: the page and its bridge served to a browser on 127.0.0.1,
// with the bridge carried over a WebSocket. Never part of the program.
//
// Thread safety: one task accepts connections, and each connection is
// served on a detached thread of its own, with a bridge and a writer task of
// its own; a connection holds the shared state, not the server. events() may
// be called from any thread: its lock guards the set of connected pages and
// is held while an event is handed to each. The server itself (start,
// destructor) belongs to one thread; the destructor stops accepting and
// waits for the acceptor only, not for connections still open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop/emitter.h"
#include "platform/bridge/registry.h"
#include "platform/desktop/desktop.h"
#include "pkg/utils/error.h"

namespace tolvar::devshell {

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", undecoded
  std::string header_block;
  // Header value by lower-case name; "" when absent.
  std::string Header(std::string_view name) const;
};

// Parses the request line and headers (the text before the blank line).
Result<Request> ParseRequest(std::string_view head);
// The value of one query parameter (percent-decoded), or "".
std::string QueryParam(std::string_view query, std::string_view name);
// Equal texts, in time independent of where they differ.
bool SameSecret(std::string_view a, std::string_view b);

struct ServerOptions {
  // Longest time for a request's head to arrive, and for a WebSocket frame
  // once its first byte is in; past it the connection is closed, so a
  // trickle of bytes cannot hold it (or its thread) for ever.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds frame_timeout = std::chrono::seconds(30);
};

class Server {
 public:
  // Listens on 127.0.0.1 at a free port with a fresh random token. The
  // registry and desktop must outlive the server.
  static Result<std::unique_ptr<Server>> Start(const bridge::Registry& registry, desktop::Desktop& desktop,
                                               ServerOptions options = {});
  ~Server();

  std::uint16_t port() const;
  const std::string& token() const;
  // The address to open in a browser: http://127.0.0.1:<port>/?token=<token>
  std::string URL() const;
  // Sends to every connected page.
  desktop::EventEmitter& events();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tolvar::devshell
