/*
 * Answers HTTP requests on a loopback port and carries the page's bridge over a WebSocket. An
 * acceptor thread hands each connection to Serve, which reads one request head, checks it, and
 * either sends a single reply or passes the socket on to ServeSocket. There the connection's
 * thread feeds incoming frames to its own bridge while a writer thread sends the bridge's output
 * back. Connections share one State, kept alive by shared pointers, whose mutex guards the set of
 * live bridges that receive events. A bridge must leave that set before it is destroyed.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/logger/logger.h"
#include "pkg/utils/sys_error.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/shim.h"
#include "platform/unicode/unicode.h"
#include "platform/webpage/webpage.h"
#include "websocket.h"

namespace tolvar::devshell {

namespace {

// Tested before each read, so the buffer may pass it by up to one 4096-byte chunk.
constexpr size_t kMaxHead = 16 * 1024;
// Bounds a single frame and also a message joined from fragments.
constexpr std::uint64_t kMaxMessage = 64 * 1024 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which bytes above 0x7F would be where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The receive time-out of the socket; zero waits without end.
void SetReceiveTimeout(int fd, std::chrono::milliseconds wait) {
  const auto ms = std::max<long long>(wait.count(), 0);
  // 1500 ms becomes 1 second and 500000 microseconds. A zero timeval means no time-out to the
  // socket, so callers with a deadline must first check that it has not passed.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (wait.count() > 0 && ms == 0) tv.tv_usec = 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. Without
    // MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `extra` holds whole header lines, each with its own CRLF, because the blank line that ends the
// head follows it directly.
void Respond(int fd, int status, std::string_view reason, std::string_view type, std::string_view body,
             std::string_view extra = "") {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n{}\r\n",
      status, reason, type, body.size(), extra);
  if (SendAll(fd, head)) SendAll(fd, body);
}

std::string RandomToken() {
  // At two hex digits a byte, 24 bytes give 48 characters that need no escaping in a URL.
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no token, no shell
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// The first line with the name wins, and lines without a colon are skipped.
std::string Request::Header(std::string_view name) const {
  std::string want = Lower(name);
  size_t pos = 0;
  while (pos < header_block.size()) {
    size_t end = header_block.find("\r\n", pos);
    if (end == std::string::npos) end = header_block.size();
    std::string_view line(header_block.data() + pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && Lower(unicode::TrimAsciiSpace(line.substr(0, colon))) == want) {
      return std::string(unicode::TrimAsciiSpace(line.substr(colon + 1)));
    }
    pos = end + 2;
  }
  return "";
}

Result<Request> ParseRequest(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  // "GET /a?x=1 HTTP/1.1" splits at its first two spaces into method, target and version. With
  // fewer than two, sp2 is npos and the line is refused before any position is used.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return Fail("bad request line");
  }
  Request r;
  r.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!target.starts_with('/')) return Fail("bad request target");
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  if (eol != std::string_view::npos) r.header_block = std::string(head.substr(eol + 2));
  return r;
}

// The first pair with the name wins. Names are compared undecoded; the value is decoded, so
// "token=a%2Fb+c" gives "a/b c". A name without "=" gives "", the same as an absent one.
std::string QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string out;
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      for (size_t i = 0; i < v.size(); ++i) {
        // Both digits must be present and hex, which also keeps stoi from throwing; otherwise the
        // "%" is kept as it is, so "5%" stays "5%".
        if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i] == '+' ? ' ' : v[i];
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

bool SameSecret(std::string_view a, std::string_view b) {
  // An empty secret matches nothing, so a missing parameter cannot pass even against an unset
  // token.
  if (a.size() != b.size() || b.empty()) return false;
  unsigned char diff = 0;
  // Differences gather in diff without an early exit, so the loop runs its full length wherever
  // the texts part.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct Server::State : desktop::EventEmitter {
  State(const bridge::Registry& r, desktop::Desktop& d, ServerOptions o) : registry(r), desktop(d), options(o) {}

  void Emit(const std::string& name, const Json& value) override {
    // Keeps the bridges in the set alive during the loop: ServeSocket needs this lock to remove
    // its page before the bridge goes.
    std::lock_guard lock(mu);
    for (bridge::Bridge* b : pages) b->Emit(name, value);
  }
  void EmitWritten(const std::string& name, const ValueWriter& write) override {
    std::lock_guard lock(mu);
    for (bridge::Bridge* b : pages) b->EmitWritten(name, write);
  }

  // The port must match too: with port 40123, "localhost:40123" passes and "localhost" alone does
  // not. A missing header reads as "" and is refused.
  bool AllowedHost(const std::string& host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool AllowedOrigin(const std::string& origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  void Serve(int fd);
  // `early` holds what the client sent after the request head.
  void ServeSocket(int fd, const Request& req, std::string early);

  const bridge::Registry& registry;
  desktop::Desktop& desktop;
  ServerOptions options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::string token;
  std::jthread acceptor;
  std::mutex mu;
  // Bridges on the stacks of ServeSocket calls, not owned here; guarded by mu.
  std::set<bridge::Bridge*> pages;
};

void Server::State::Serve(int fd) {
  // Set once for the whole head, not for each read: with a limit of 10 seconds and 7 gone, the
  // next recv waits at most 3.
  const auto deadline = std::chrono::steady_clock::now() + options.head_timeout;
  std::string buf;
  size_t end;
  char chunk[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return Respond(fd, 431, "Request Header Fields Too Large", "text/plain", "");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Respond(fd, 408, "Request Timeout", "text/plain", "request head too slow\n");
    SetReceiveTimeout(fd, left);
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // The next pass finds the deadline gone by and sends the 408.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // end + 2 keeps the CRLF of the last header line and drops the blank line.
  auto req = ParseRequest(std::string_view(buf).substr(0, end + 2));
  if (!req) return Respond(fd, 400, "Bad Request", "text/plain", req.error().message());
  // Only pages addressed to this loopback port (no DNS rebinding).
  if (!AllowedHost(req->Header("Host"))) return Respond(fd, 403, "Forbidden", "text/plain", "forbidden host\n");
  if (req->method != "GET") return Respond(fd, 405, "Method Not Allowed", "text/plain", "");

  // Bytes past the blank line may already be frames, and recv will not return them again, so they
  // are handed over.
  if (req->path == "/__tolvar/ws") return ServeSocket(fd, *req, buf.substr(end + 4));
  std::string csp = fmt::format("Content-Security-Policy: {}\r\n", webpage::kContentSecurityPolicy);
  if (req->path == "/__tolvar/bridge.js") {
    return Respond(fd, 200, "OK", "text/javascript; charset=utf-8",
                   bridge::BridgeScript(registry.Names(), bridge::Carrier::kWebSocket), csp);
  }
  std::string path = req->path == "/" ? "/index.html" : req->path;
  const webpage::File* file = webpage::Find(path);
  if (!file) return Respond(fd, 404, "Not Found", "text/plain", "not found\n");
  if (path == "/index.html") {
    // The bridge goes first, before any page script.
    std::string html(file->bytes);
    std::string tag = "<script src=\"/__tolvar/bridge.js\"></script>";
    auto head = html.find("<head>");
    // 6 is the length of "<head>"; a page without that exact tag gets the script at its very
    // start.
    html.insert(head == std::string::npos ? 0 : head + 6, tag);
    return Respond(fd, 200, "OK", file->mime, html, csp);
  }
  Respond(fd, 200, "OK", file->mime, file->bytes, csp);
}

void Server::State::ServeSocket(int fd, const Request& req, std::string early) {
  // Browsers let a page of any site open a WebSocket here and name that site in Origin, so the
  // handshake must check it.
  if (!AllowedOrigin(req.Header("Origin"))) return Respond(fd, 403, "Forbidden", "text/plain", "forbidden origin\n");
  if (!SameSecret(QueryParam(req.query, "token"), token)) {
    return Respond(fd, 403, "Forbidden", "text/plain", "bad token\n");
  }
  std::string key = req.Header("Sec-WebSocket-Key");
  // Connection may be a list such as "keep-alive, Upgrade", so it is searched, not compared.
  if (Lower(req.Header("Upgrade")) != "websocket" || Lower(req.Header("Connection")).find("upgrade") == std::string::npos ||
      req.Header("Sec-WebSocket-Version") != "13" || key.empty()) {
    return Respond(fd, 400, "Bad Request", "text/plain", "not a websocket handshake\n");
  }
  if (!SendAll(fd, fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: {}\r\n\r\n",
                               AcceptKey(key)))) {
    return;
  }
  // Clears what was left of the head's time-out; otherwise a page that stayed quiet that long
  // would be dropped by the read loop.
  SetReceiveTimeout(fd, std::chrono::milliseconds(0));

  // The reader sends pongs and closes while the writer sends envelopes; without the lock, a frame
  // that takes several sends could be torn by another.
  std::mutex write_mu;
  auto send_frame = [&](std::uint8_t op, std::string_view payload) {
    std::lock_guard lock(write_mu);
    return SendAll(fd, EncodeFrame(op, payload));
  };
  // Declared outside the bridge's block because the bridge's callback refers to it, so it must
  // outlive the bridge.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    bool done = false;
  } signal;
  {
    // The callback only raises a flag and leaves sending to the writer, so a slow socket does not
    // hold up the thread that signals.
    bridge::Bridge page(registry, desktop, [&signal] {
      std::lock_guard lock(signal.mu);
      signal.pending = true;
      signal.cv.notify_all();
    });
    {
      std::lock_guard lock(mu);
      pages.insert(&page);
    }
    // One writer drains the FIFO, so envelopes leave in order.
    std::jthread writer([&] {
      std::string batch;  // its room serves every hand-over
      for (;;) {
        {
          std::unique_lock lock(signal.mu);
          signal.cv.wait(lock, [&] { return signal.pending || signal.done; });
          // Tested before pending: once the connection ends, what is still queued is not sent.
          if (signal.done) return;
          // Cleared before Drain, so an envelope queued during the drain raises it again. Clearing
          // it afterwards could lose that wake-up.
          signal.pending = false;
        }
        page.Drain(batch);
        // One drain may take what several signals announced, leaving nothing for the next pass.
        if (batch.empty()) continue;
        if (!send_frame(kText, batch)) return;
      }
    });

    std::string buf = std::move(early);
    MessageAssembler assembler(kMaxMessage);
    char chunk[16384];
    bool open = true;
    // Between frames the page may stay quiet as long as it likes; a frame
    // that has begun must be whole within the frame time-out.
    // max() while no frame has begun (a plain time point: an optional here
    // trips a false maybe-uninitialized warning at -O3).
    constexpr auto kNoFrame = std::chrono::steady_clock::time_point::max();
    auto frame_deadline = kNoFrame;
    bool unread = !buf.empty();  // bytes that came with the head are framed first
    while (open) {
      if (frame_deadline != kNoFrame) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(frame_deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          TLOG("[DevShell] a frame did not arrive whole within {} ms; closing", options.frame_timeout.count());
          send_frame(kClose, "\x03\xf0");  // 1008: policy violation
          break;
        }
        SetReceiveTimeout(fd, left);
      }
      if (!unread) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // With a frame under way, a time-out only leads back to the deadline check above.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && frame_deadline != kNoFrame) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
      }
      unread = false;
      bool took_frame = false;
      // One read may bring several frames or part of one, so frames are taken until no whole one
      // is left.
      for (;;) {
        auto frame = TakeFrame(buf, kMaxMessage);
        if (!frame) {
          TLOG("[DevShell] {}", frame.error());
          send_frame(kClose, "\x03\xea");  // 1002 protocol error
          open = false;
          break;
        }
        if (!*frame) break;
        took_frame = true;
        if ((*frame)->opcode == kPing) {
          send_frame(kPong, (*frame)->payload);
        } else if ((*frame)->opcode == kClose) {
          // The first two bytes are the status code; the reason text is not echoed, and an empty
          // payload is answered with an empty one.
          send_frame(kClose, (*frame)->payload.substr(0, 2));
          open = false;
          break;
        } else if ((*frame)->opcode != kPong) {
          auto message = assembler.Add(std::move(**frame));
          if (!message) {
            TLOG("[DevShell] {}", message.error());
            send_frame(kClose, "\x03\xeb");  // 1003: unacceptable data
            open = false;
            break;
          }
          if (*message) page.HandleMessage(**message);
        }
      }
      if (buf.empty()) {
        if (frame_deadline != kNoFrame) SetReceiveTimeout(fd, std::chrono::milliseconds(0));
        frame_deadline = kNoFrame;
      } else if (frame_deadline == kNoFrame || took_frame) {
        // The rest of the buffer is an unfinished frame. Its clock starts when it first appears,
        // or afresh when this pass took a whole frame before it. Bytes that merely lengthen the
        // same frame leave the old deadline standing.
        frame_deadline = std::chrono::steady_clock::now() + options.frame_timeout;
      }
    }
    {
      // The order of these steps matters. Leaving the set stops new events, then the writer, which
      // uses both page and signal, is told to end and joined, and only then is the bridge closed
      // and destroyed.
      std::lock_guard lock(mu);
      pages.erase(&page);
    }
    {
      std::lock_guard lock(signal.mu);
      signal.done = true;
      signal.cv.notify_all();
    }
    writer.join();
    page.Close();
  }  // the page's bridge waits here for its calls, which were cancelled
}

Result<std::unique_ptr<Server>> Server::Start(const bridge::Registry& registry, desktop::Desktop& desktop,
                                             ServerOptions options) {
  auto state = std::make_shared<State>(registry, desktop, options);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then writes the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is read before close, which may change it.
    Error err = ErrnoError("listen on 127.0.0.1", errno);
    ::close(fd);
    return Fail(std::move(err));
  }
  // These fields are set before the acceptor starts, so connection threads can read them without a
  // lock.
  state->listen_fd = fd;
  state->port = ntohs(addr.sin_port);
  state->token = RandomToken();
  state->acceptor = std::jthread([s = state] {
    for (;;) {
      int client = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // These errors concern one call or one client that has already left, so accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      std::thread([s, client] {
        // Serve returns without closing the socket on every path; this thread owns it.
        s->Serve(client);
        ::close(client);
      }).detach();
    }
  });
  return std::unique_ptr<Server>(new Server(state));
}

Server::~Server() {
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  // The shutdown above wakes the blocked accept4. The descriptor is closed only after the join,
  // since its number could otherwise be reused while the acceptor still calls accept4 on it.
  state_->acceptor.join();
  ::close(state_->listen_fd);
}

std::uint16_t Server::port() const { return state_->port; }
const std::string& Server::token() const { return state_->token; }
std::string Server::URL() const { return fmt::format("http://127.0.0.1:{}/?token={}", state_->port, state_->token); }
desktop::EventEmitter& Server::events() { return *state_; }

}  // namespace tolvar::devshell
