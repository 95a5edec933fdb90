// A scripted HTTP/1.1 server on 127.0.0.1 for in-process tests.
//
//   fake_http::FakeHttpServer server;                 // ephemeral port, own thread
//   server.Enqueue("POST", "/v1/messages", fake_http::Reply::Text(429, "{}"));
//   server.Enqueue("POST", "/v1/messages", fake_http::Reply::Sse(ReadTestdata("x.sse")));
//   Client client(server.base_url());                 // "http://127.0.0.1:<port>"
//   ...
//   auto reqs = server.Requests();                    // method, path, headers, body
//
// Scripting. Replies are queued per method and path and served in order; the
// last one left stays and answers every later request until another is
// queued. A handler computes the reply from the request instead. Anything
// unscripted gets 404.
//
// A reply has a status, headers and body segments, each sent after its own
// delay; the body goes out with Content-Length or chunked (one chunk per
// segment). After the segments the reply ends normally, aborts (the
// connection closes before the advertised end of the body), or stalls: the
// connection stays open until ReleaseStalls(), the client hangs up, or the
// server stops, and then closes.
//
// Connections are kept alive between requests; every request records the
// number of the connection it came on, so tests can check reuse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvar::fake_http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Segment {
  std::string data;
  std::chrono::milliseconds delay{0};  // before this segment is written
  // Sent instead of `data` when set: bytes the caller keeps alive while the
  // server runs, so a large body need not be copied for every request.
  std::string_view borrowed{};

  std::string_view bytes() const { return borrowed.empty() ? std::string_view(data) : borrowed; }
};

struct Reply {
  enum class End { kComplete, kAbort, kStall };

  int status = 200;
  Headers headers;
  std::vector<Segment> body;
  bool chunked = false;
  End end = End::kComplete;

  // A whole body with its content type.
  static Reply Text(int status, std::string body, std::string content_type = "application/json");
  // A 200 "text/event-stream" reply, chunked, in one segment.
  static Reply Sse(std::string body);
  // The same for a body the caller keeps alive while the server runs.
  static Reply SseBorrowed(std::string_view body);
  // Adds a header; returns the reply for chaining.
  Reply&& With(std::string name, std::string value) &&;
};

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, query included
  Headers headers;
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on

  // The first header of that name (any case), empty when absent.
  std::string Header(std::string_view name) const;
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

  void Enqueue(std::string method, std::string path, Reply reply);
  // Answers every request to method and path (replaces queued replies). It
  // runs on the connection's thread after the request is recorded, so it may
  // block to hold the client before its status line.
  void SetHandler(std::string method, std::string path, Handler handler);

  // Recorded requests keep their bodies unless told otherwise (a long run of
  // large requests); a handler sees the body either way.
  void KeepBodies(bool keep);

  // Ends every stall now and lets later ones pass at once.
  void ReleaseStalls();

  std::vector<RecordedRequest> Requests() const;
  int Connections() const;
  // Blocks until at least n requests have arrived or the wait is over.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(120)) const;
  // Blocks until a stall is reached (the client is then waiting).
  bool WaitForStall(std::chrono::milliseconds wait = std::chrono::seconds(120)) const;

 private:
  struct Route {
    std::vector<Reply> queue;
    bool last_served = false;  // the one reply left has answered; a new one replaces it
    Handler handler;
  };

  void AcceptLoop();
  void Serve(int fd, int connection);
  Reply Pick(const RecordedRequest& req);
  bool Pause(std::chrono::milliseconds d) const;  // false when stopping

  int listen_fd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  bool keep_bodies_ = true;
  int stalls_ = 0;
  int connections_ = 0;
  std::map<std::string, Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tolvar::fake_http
