// The message channel under the protocol layer: whole messages in, whole
// messages out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::mcp::transport {

// Payload of a receive error for a message that was too long to keep: the
// id it answers when that could be read from its ends, else null.
struct LostLine {
  Json id{};
};

// The id a JSON-RPC answer carries, read from the first and the last bytes
// of a line that cannot be parsed whole (too long, nested too deep); null
// when neither end shows it.
Json FindAnswerID(std::string_view head, std::string_view tail);

// How the peer's process stands, for the listing of the servers.
struct PeerState {
  enum class Kind { kRunning, kStopped, kEnded };
  Kind kind = Kind::kRunning;
  // Why it ended or stands still, in the user's words; empty while it runs.
  std::string reason{};
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Stops the channel; a second call does nothing. Afterwards Send fails and
  // Receive ends.
  virtual Status Close() = 0;
  // Whether the peer still runs; asked after a receive error.
  virtual bool IsRunning() = 0;
  // The next whole message. An error while the channel still runs is
  // passing; no message and no error means the stream has ended (the peer's
  // output ended, or the channel was closed).
  virtual Result<std::optional<std::string>> Receive() = 0;
  // One whole message; safe from several threads, never interleaved.
  virtual Status Send(std::string_view message) = 0;
  virtual Status Start() = 0;
  // The peer's process as it stands now; one in this process always runs.
  virtual PeerState State() { return {}; }
};

}  // namespace tolvar::mcp::transport
