/*
 * Runs a small HTTP/1.1 server on the loopback interface that records requests and answers them
 * with prepared replies. One thread accepts connections and gives each its own worker, which reads
 * a request, records it, picks the reply for its route and sends it piece by piece, then reads the
 * next on the same connection. Routes, records, counters and open sockets are shared under mu_,
 * and cv_ wakes those waiting for a request, a stall or the end. Replies can also break off or
 * hang.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace tolvar::fake_http {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 529: return "Overloaded";
    default: return "Status";
  }
}

// send may take only part of the data, so it is repeated for the rest. MSG_NOSIGNAL turns a client
// that hung up into an error return; a SIGPIPE would end the test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Key(std::string_view method, std::string_view path) {
  return fmt::format("{} {}", method, path);
}

}  // namespace

Reply Reply::Text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body.push_back({std::move(body), {}});
  return r;
}

Reply Reply::Sse(std::string body) {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.body.push_back({std::move(body), {}});
  r.chunked = true;
  return r;
}

// Sse with an empty body still makes one segment, which front() relies on.
Reply Reply::SseBorrowed(std::string_view body) {
  Reply r = Sse({});
  r.body.front().borrowed = body;
  return r;
}

// Appends without replacing, so a name given twice is sent twice.
Reply&& Reply::With(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// The first match wins. A missing header and an empty one both give an empty string.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return {};
}

FakeHttpServer::FakeHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::perror("FakeHttpServer: bind/listen");
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: the flag and the shutdowns wake the workers, then the acceptor is joined so
// that no new worker can appear, and then the workers are joined. That last join is done without
// mu_, which each worker takes on its way out.
FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// The last reply in a queue is repeated until another is added. After A and B, requests get A, B,
// B; adding C then drops B, already served, and the next gets C. Had B not been served yet, C
// would wait behind it.
void FakeHttpServer::Enqueue(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  Route& r = routes_[Key(method, path)];
  if (r.last_served) r.queue.clear();
  r.last_served = false;
  r.queue.push_back(std::move(reply));
}

// A handler goes before the queue in Pick, so replies enqueued on this route afterwards are not
// served.
void FakeHttpServer::SetHandler(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  Route& r = routes_[Key(method, path)];
  r.queue.clear();
  r.handler = std::move(handler);
}

void FakeHttpServer::ReleaseStalls() {
  {
    std::lock_guard lock(mu_);
    // Stays set, so later stalls end at once as well.
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeHttpServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool FakeHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  // Counts from the start of the server, not from this call, so it may return at once.
  return cv_.wait_for(lock, wait, [&] { return requests_.size() >= n; });
}

bool FakeHttpServer::WaitForStall(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return stalls_ > 0; });
}

void FakeHttpServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Without this, small pieces could be held back and merged, blurring the delays between them.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until both the socket and its worker are listed, so the destructor finds both, or this
    // loop sees stopping_ and closes the socket itself.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int connection = ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

void FakeHttpServer::KeepBodies(bool keep) {
  std::lock_guard lock(mu_);
  keep_bodies_ = keep;
}

// A route registered with its query goes first, then the bare path: "/a?x=1" is looked up as it
// stands and then as "/a".
Reply FakeHttpServer::Pick(const RecordedRequest& req) {
  std::unique_lock lock(mu_);
  std::string path = req.path.substr(0, req.path.find('?'));
  auto it = routes_.find(Key(req.method, req.path));
  if (it == routes_.end()) it = routes_.find(Key(req.method, path));
  if (it == routes_.end()) return Reply::Text(404, "not found", "text/plain");
  Route& r = it->second;
  if (r.handler) {
    // Copied and called without the lock, so a handler may use the server's own methods and a slow
    // one does not hold up other connections. Handlers can therefore run at the same time.
    Handler handler = r.handler;
    lock.unlock();
    return handler(req);
  }
  if (r.queue.empty()) return Reply::Text(404, "no reply left", "text/plain");
  Reply reply = r.queue.front();
  if (r.queue.size() > 1) {
    r.queue.erase(r.queue.begin());
  } else {
    r.last_served = true;
  }
  return reply;
}

// Returns false when the server is stopping, which cuts the wait short. A delay of zero only
// checks for that.
bool FakeHttpServer::Pause(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  if (d.count() > 0) cv_.wait_for(lock, d, [&] { return stopping_; });
  return !stopping_;
}

void FakeHttpServer::Serve(int fd, int connection) {
  std::string in;
  char buf[64 * 1024];
  auto fill = [&]() -> bool {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An interrupted read counts as success with nothing added; the callers' loops test their
    // condition again.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    {
      RecordedRequest req;
      req.connection = connection;
      // A view into the input buffer, so what is needed from it is copied before the erase below.
      std::string_view head(in.data(), head_end);
      std::size_t eol = head.find("\r\n");
      std::string_view first = head.substr(0, eol);
      std::size_t sp1 = first.find(' ');
      std::size_t sp2 = first.find(' ', sp1 + 1);
      req.method = std::string(first.substr(0, sp1));
      req.path = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t content_length = 0;
      bool close_after = false;
      while (eol != std::string_view::npos) {
        std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string_view line = head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (EqualsNoCase(line.substr(0, colon), "content-length")) {
          content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        }
        if (EqualsNoCase(line.substr(0, colon), "connection") && EqualsNoCase(value, "close")) {
          close_after = true;
        }
      }
      // Bytes past this request stay in the buffer and begin the next one.
      in.erase(0, head_end + 4);
      while (in.size() < content_length) {
        if (!fill()) goto done;
      }
      req.body = in.substr(0, content_length);
      in.erase(0, content_length);

      {
        std::lock_guard lock(mu_);
        if (keep_bodies_) {
          requests_.push_back(req);
        } else {
          // The record is made without the body, which is then put back for the handler.
          std::string body = std::move(req.body);
          requests_.push_back(req);
          req.body = std::move(body);
        }
      }
      // Waiters are woken before the reply is picked, so a test can act while the request is still
      // unanswered.
      cv_.notify_all();
      Reply reply = Pick(req);

      std::size_t total = 0;
      for (const auto& s : reply.body) total += s.bytes().size();
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, Reason(reply.status));
      for (const auto& [n, v] : reply.headers) out += fmt::format("{}: {}\r\n", n, v);
      if (reply.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else {
        // An abort leaves the advertised length unreached.
        out += fmt::format("Content-Length: {}\r\n", total + (reply.end == Reply::End::kAbort ? 1 : 0));
      }
      out += "\r\n";
      if (!SendAll(fd, out)) goto done;
      for (const auto& s : reply.body) {
        if (!Pause(s.delay)) goto done;
        const std::string_view bytes = s.bytes();
        // An empty segment only adds its delay. Sent as a chunk, its length of zero would end the
        // body early.
        if (bytes.empty()) continue;
        // Each chunk is preceded by its length in hexadecimal: 26 bytes go out after "1a".
        if (reply.chunked) {
          if (!SendAll(fd, fmt::format("{:x}\r\n", bytes.size())) || !SendAll(fd, bytes) ||
              !SendAll(fd, "\r\n")) {
            goto done;
          }
        } else if (!SendAll(fd, bytes)) {
          goto done;
        }
      }
      if (reply.end == Reply::End::kAbort) goto done;
      if (reply.end == Reply::End::kStall) {
        std::unique_lock lock(mu_);
        ++stalls_;
        cv_.notify_all();
        // Also ends when the client hangs up.
        while (!stopping_ && !released_) {
          // The lock is released while polling so that other threads can work. The 20 ms limit
          // makes this loop notice a release or stop, as it does not wait on cv_.
          lock.unlock();
          pollfd p{fd, POLLIN | POLLRDHUP, 0};
          int r = ::poll(&p, 1, 20);
          lock.lock();
          if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
        }
        lock.unlock();
        goto done;
      }
      if (reply.chunked && !SendAll(fd, "0\r\n\r\n")) goto done;
      if (close_after) goto done;
    }
  }
done:
  {
    std::lock_guard lock(mu_);
    // Taken off the list before the close, since the system may give the number to a new socket,
    // which the destructor would then shut down by mistake.
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

}  // namespace tolvar::fake_http
