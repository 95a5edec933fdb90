/*
 * Runs the client against an in-process fake server and checks what a caller sees: status,
 * headers, lines, and the kind, phase and text of failures. A test queues a reply on the server,
 * sends a request, then reads the body through a helper that can use any of the three line
 * readers, so one expectation can be held against all of them. The cancelling tests add a second
 * thread that waits for the server to reach a known point before it cancels. The line splitter,
 * the run iterator and the error wording are also tested directly, without a server, where every
 * cut or skip position can be tried.
 */
#include "platform/http/client.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/line_buffer.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::http {
namespace {

using fake_http::FakeHttpServer;
using fake_http::Reply;

// Selects ReadLine, ReadLines or ReadRuns in the helper below. Tests loop over the values because
// the three must give the same lines and the same failures.
enum class Reading { kByLine, kByRun, kPushed };

// Reads every line of the body, one at a time, in runs, or in runs handed over.
std::vector<std::string> Lines(Response& resp, Error* err = nullptr, Reading how = Reading::kByLine) {
  std::vector<std::string> out;
  if (how == Reading::kPushed) {
    // The sink always asks for more, so this read ends only with the body or with a failure. Each
    // line is copied into a string because the run is lent for the duration of the call.
    auto st = resp.ReadRuns([&](std::string_view run) -> Result<bool> {
      EXPECT_FALSE(run.empty());
      RunLines lines(run);
      for (std::string_view line; lines.Next(line);) out.emplace_back(line);
      return true;
    });
    // The error is written only on failure and is left alone otherwise, so a caller that reuses
    // one Error must reset it first. Lines read before the failure are still returned.
    if (!st && err != nullptr) *err = st.error();
    return out;
  }
  for (;;) {
    auto next = how == Reading::kByLine ? resp.ReadLine() : resp.ReadLines();
    if (!next) {
      if (err != nullptr) *err = next.error();
      return out;
    }
    // Two levels of emptiness: a missing outer value is a failure, while a present outer value
    // holding nullopt is the normal end of the body.
    if (!*next) return out;
    if (how == Reading::kByLine) {
      out.emplace_back(**next);
      continue;
    }
    EXPECT_FALSE((*next)->empty());
    RunLines lines(**next);
    for (std::string_view line; lines.Next(line);) out.emplace_back(line);
  }
}

// Leaves both time-outs at their defaults, 30 s to connect and 10 min idle, so a test that wants a
// quick time-out has to set it itself.
Request Req(std::string method, std::string url, std::string body = "", Headers headers = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  Request Get(std::string path) { return Req("GET", server_.base_url() + path); }
  // A stream that sends one event and then stalls.
  Result<std::unique_ptr<Response>> SendStalling(const Context& ctx) {
    // Two lines arrive, "data: first" and an empty one. The stall then keeps the body open, so a
    // third read can only block until something else ends it.
    Reply reply = Reply::Sse("data: first\n\n");
    reply.end = Reply::End::kStall;
    server_.Enqueue("GET", "/stall", reply);
    return client_.Send(ctx, Get("/stall"));
  }
  FakeHttpServer server_;
  Client client_;
};

TEST_F(HttpClientTest, SplitsLinesAcrossSegmentsAndLineEnds) {
  for (Reading how : {Reading::kByLine, Reading::kByRun, Reading::kPushed}) {
    Reply reply;
    reply.chunked = true;
    // Joined, the pieces are a\r\n b\n \n cc\r\n \r\n d\r\r\n last\r. The first cut falls between
    // a carriage return and its line feed, so the return can be dropped only once the next piece
    // is in. Just one return is dropped per line feed, which leaves "d\r", and "last\r" keeps its
    // own because no line feed follows.
    for (std::string piece : {"a\r", "\nb\n\nc", "c\r\n", "\r\n", "d\r\r\n", "last\r"}) reply.body.push_back({piece, {}});
    server_.Enqueue("GET", "/s", reply);
    auto resp = client_.Send(Context::Background(), Get("/s"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 200);
    EXPECT_EQ(Lines(**resp, nullptr, how), (std::vector<std::string>{"a", "b", "", "cc", "", "d\r", "last\r"}));
    // Asked only after the body is read to its end, since the flag describes the line or run read
    // last.
    EXPECT_TRUE((*resp)->LastLineUnterminated());

    server_.Enqueue("GET", "/t", Reply::Text(200, "x\ny\n"));
    auto terminated = client_.Send(Context::Background(), Get("/t"));
    ASSERT_TRUE(terminated) << terminated.error().message();
    EXPECT_EQ(Lines(**terminated, nullptr, how), (std::vector<std::string>{"x", "y"}));
    EXPECT_FALSE((*terminated)->LastLineUnterminated());
  }
}

TEST_F(HttpClientTest, LongLinesUpToTheCap) {
  for (Reading how : {Reading::kByLine, Reading::kByRun, Reading::kPushed}) {
    // 3 MiB is well below the 16 MiB cap, so the line must come back whole although it is far too
    // long to arrive in one piece.
    std::string long_line(3 << 20, 'x');
    server_.Enqueue("GET", "/long", Reply::Text(200, long_line + "\nend\n"));
    auto resp = client_.Send(Context::Background(), Get("/long"));
    ASSERT_TRUE(resp);
    auto lines = Lines(**resp, nullptr, how);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], long_line);
    EXPECT_EQ(lines[1], "end");

    // The lines before the one past the cap still arrive, then the failure.
    for (const std::string tail : {"\n", "\nmore\n", ""}) {
      // The long line is 10 bytes past the cap. The three tails end it with a line feed, put
      // another line after it, or leave it without a line feed, so the limit must hold even when
      // no end of line ever shows up.
      server_.Enqueue("GET", "/huge", Reply::Text(200, "a\nb\n" + std::string(kMaxLineBytes + 10, 'y') + tail));
      resp = client_.Send(Context::Background(), Get("/huge"));
      ASSERT_TRUE(resp);
      Error err;
      EXPECT_EQ(Lines(**resp, &err, how), (std::vector<std::string>{"a", "b"}));
      EXPECT_NE(err.message().find("exceeds 16777216 bytes"), std::string::npos) << err.message();
      ASSERT_NE(err.Payload<Phase>(), nullptr);
      EXPECT_EQ(*err.Payload<Phase>(), Phase::kReadingBody);
    }
  }
}

// Both ways of reading give the same lines and fail at the same line,
// however the bytes arrive.
TEST(LineBufferTest, RunsHoldTheLinesOneByOneReadingGives) {
  // A cap of 4 lets bodies of a few bytes reach the limit, which keeps trying every cut cheap.
  // "abcde" is already one byte too long.
  constexpr std::size_t kCap = 4;
  const std::string bodies[] = {"ab\r\ncd\n\n\r\nx", "abcd\r\nabcde\nz\n", "a\nb\nc\r\r\nabcdef", "\n\n\n", "abcd\r"};
  using Outcome = std::pair<std::vector<std::string>, std::string>;  // lines, failure
  // Plays the part of the transfer: it appends a piece only when the buffer has no whole line
  // left, and returns the lines together with the failure text, empty if there was none.
  auto read = [](const std::vector<std::string>& pieces, bool runs) {
    LineBuffer buf(kCap);
    Outcome out;
    std::size_t next = 0;
    for (;;) {
      auto got = runs ? buf.NextLines() : buf.Next();
      if (!got) {
        out.second = got.error().message();
        return out;
      }
      // From the buffer, nullopt means that no whole line is held yet, not that the body is over.
      // Only when the pieces have run out is the tail without a line feed fetched with Rest().
      if (!*got) {
        if (next == pieces.size()) {
          if (auto rest = buf.Rest()) out.first.emplace_back(*rest);
          return out;
        }
        buf.Append(pieces[next++]);
        continue;
      }
      if (!runs) {
        out.first.emplace_back(**got);
        continue;
      }
      // Runs from the buffer hold whole lines only; an unterminated tail comes out through Rest()
      // instead.
      EXPECT_TRUE((*got)->ends_with('\n'));
      RunLines lines(**got);
      for (std::string_view line; lines.Next(line);) out.first.emplace_back(line);
    }
  };
  for (const std::string& body : bodies) {
    // Two cuts with a <= b give every split into three pieces, empty ones included. The five bytes
    // of "abcd\r" alone give 21 splits.
    for (std::size_t a = 0; a <= body.size(); ++a) {
      for (std::size_t b = a; b <= body.size(); ++b) {
        const std::vector<std::string> pieces = {body.substr(0, a), body.substr(a, b - a), body.substr(b)};
        Outcome by_line = read(pieces, false);
        ASSERT_EQ(read(pieces, true), by_line) << body << " cut at " << a << ", " << b;
      }
    }
  }
  // The comparison above would also pass if both ways were wrong alike, so these two pin the
  // actual results. In the second, "abcde" fails and "z" is never delivered.
  EXPECT_EQ(read({"ab\r\ncd\n"}, false), (Outcome{{"ab", "cd"}, ""}));
  EXPECT_EQ(read({"a\nabcde\nz\n"}, true), (Outcome{{"a"}, "line exceeds 4 bytes"}));
}

// A caller may take whole lines from Rest() itself and skip them; the lines
// after come as they would have, wherever the skip lands among the blocks
// of 64 bytes the line feeds are looked for in.
TEST(LineBufferTest, RunLinesGoOnAfterASkip) {
  std::string run;
  std::vector<std::string> all;
  // Gives 20 lines and 312 bytes: four full blocks of 64 and a tail of 56, so both the full-block
  // and the short-block search are used. Lengths run from 0 to 30 and every third line ends in a
  // carriage return and line feed, which puts line ends at varied places in the blocks.
  for (int i = 0; run.size() < 300; ++i) {
    all.push_back(std::string(static_cast<std::size_t>(i % 7) * 5, 'a' + static_cast<char>(i % 26)));
    run += all.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  // Tries all 231 pairs of lines read first and lines skipped. Skipping none still makes Next
  // restart its search, and skipping all that remain must leave it at the end.
  for (std::size_t skip_lines = 0; skip_lines <= all.size(); ++skip_lines) {
    for (std::size_t first = 0; first + skip_lines <= all.size(); ++first) {
      RunLines lines(run);
      std::vector<std::string> got;
      std::string_view line;
      for (std::size_t i = 0; i < first; ++i) {
        ASSERT_TRUE(lines.Next(line));
        got.emplace_back(line);
      }
      std::string_view rest = lines.Rest();
      std::size_t bytes = 0;
      // Each step moves to just past the next line feed. The search cannot miss, because every
      // line in the run ends in one and no more are skipped than are left.
      for (std::size_t i = 0; i < skip_lines; ++i) bytes = rest.find('\n', bytes) + 1;
      lines.Skip(bytes);
      // The skipped lines are filled in from the expected list, so the final comparison fails if
      // Next repeats or loses a line on either side of the skip.
      got.insert(got.end(), all.begin() + static_cast<long>(first),
                 all.begin() + static_cast<long>(first + skip_lines));
      while (lines.Next(line)) got.emplace_back(line);
      ASSERT_EQ(got, all) << "skipped " << skip_lines << " lines after " << first;
    }
  }
  RunLines unterminated("ab\ncd");
  // Skips "ab\n". The line feed at offset 2 lies in the block that is searched again and must be
  // masked out, or Next would take it for the end of the line that starts at 3.
  unterminated.Skip(3);
  std::string_view line;
  ASSERT_TRUE(unterminated.Next(line));
  EXPECT_EQ(line, "cd");
  EXPECT_FALSE(unterminated.Next(line));
}

TEST_F(HttpClientTest, ManyLinesArriveInOrderWhileTheReaderLagsBehind) {
  std::string body;
  // About 1.29 MB in lines of at most seven bytes, so many lines wait in the buffer while the
  // reader works through them one at a time.
  for (int i = 0; i < 200000; ++i) body += std::to_string(i) + "\n";
  for (Reading how : {Reading::kByLine, Reading::kByRun, Reading::kPushed}) {
    server_.Enqueue("GET", "/many", Reply::Sse(body));
    auto resp = client_.Send(Context::Background(), Get("/many"));
    ASSERT_TRUE(resp);
    auto lines = Lines(**resp, nullptr, how);
    ASSERT_EQ(lines.size(), 200000u);
    for (int i = 0; i < 200000; ++i) ASSERT_EQ(lines[i], std::to_string(i));
  }
}

TEST_F(HttpClientTest, HandedOverRunsStopFailAndThrowAsTheReaderSays) {
  std::string body;
  for (int i = 0; i < 50000; ++i) body += "line " + std::to_string(i) + "\n";
  // Each part needs a fresh response, because the one before was read out or broken off. EXPECT is
  // used here since ASSERT cannot be used in a function that returns a value.
  auto send = [&] {
    server_.Enqueue("GET", "/runs", Reply::Sse(body));
    auto resp = client_.Send(Context::Background(), Get("/runs"));
    EXPECT_TRUE(resp);
    return std::move(*resp);
  };
  // Lines a read one by one left in the buffer come first, then the rest.
  auto resp = send();
  auto first = resp->ReadLine();
  ASSERT_TRUE(first && *first);
  // Compared before the next read, which ends the life of the view.
  EXPECT_EQ(**first, "line 0");
  auto rest = Lines(*resp, nullptr, Reading::kPushed);
  ASSERT_EQ(rest.size(), 49999u);
  EXPECT_EQ(rest.front(), "line 1");
  EXPECT_EQ(rest.back(), "line 49999");

  // A stop ends the read at once, with success.
  resp = send();
  int runs = 0;
  // The first call returns true and the second false. This counts on the body of roughly 539 KB
  // arriving in at least two runs.
  ASSERT_TRUE(resp->ReadRuns([&](std::string_view) -> Result<bool> { return ++runs < 2; }));
  EXPECT_EQ(runs, 2);

  // The reader's failure comes back as it is.
  resp = send();
  auto failed = resp->ReadRuns([](std::string_view) -> Result<bool> { return Fail("the reader gave up"); });
  ASSERT_FALSE(failed);
  // Equality, not a search: no method, URL or other prefix may be added to the sink's own message.
  EXPECT_EQ(failed.error().message(), "the reader gave up");

  // A throw goes through the transfer to the caller.
  resp = send();
  EXPECT_THROW((void)resp->ReadRuns([](std::string_view) -> Result<bool> { throw std::runtime_error("thrown"); }),
               std::runtime_error);
}

TEST_F(HttpClientTest, ReadAllStopsAtItsLimit) {
  // Five bytes over the limit. ReadAll must fail and still leave exactly the first 1048576 bytes
  // in the output.
  server_.Enqueue("GET", "/body", Reply::Text(500, std::string(kMaxErrorBodyBytes + 5, 'z')));
  auto resp = client_.Send(Context::Background(), Get("/body"));
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->status(), 500);
  std::string body;
  auto st = (*resp)->ReadAll(body, kMaxErrorBodyBytes);
  ASSERT_FALSE(st);
  EXPECT_EQ(body.size(), kMaxErrorBodyBytes);
  EXPECT_NE(st.error().message().find("exceeds 1048576 bytes"), std::string::npos);
}

TEST_F(HttpClientTest, SendsMethodBodyAndHeadersWithoutExpect) {
  server_.Enqueue("POST", "/v1/x", Reply::Text(201, "{}").With("X-Reply", "yes"));
  std::string body(200 * 1024, 'b');
  auto resp = client_.Send(Context::Background(), Req("POST", server_.base_url() + "/v1/x", body, {{"x-api-key", "k1"}}));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 201);
  // Sent as X-Reply and asked for in lower case, as the lookup ignores case.
  EXPECT_EQ((*resp)->Header("x-reply"), "yes");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "k1");
  // libcurl can add "Expect: 100-continue" to larger uploads by itself and then wait for the
  // server's go-ahead, so the 200 KiB body checks that it is turned off.
  EXPECT_EQ(reqs[0].Header("Expect"), "");

  // The line break would end header a early and start a second one, c: d, so Send has to fail. The
  // message must not quote the value, because header contents are kept out of error texts.
  auto bad = client_.Send(Context::Background(),
                          Req("GET", server_.base_url() + "/v1/x", "", {{"a", "b\r\nc: d"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("b\r\n"), std::string::npos);
}

TEST_F(HttpClientTest, ReusesTheConnection) {
  server_.Enqueue("GET", "/a", Reply::Text(200, "one\n"));
  server_.Enqueue("POST", "/b", Reply::Sse("data: two\n\n"));
  for (auto req : {Get("/a"), Req("POST", server_.base_url() + "/b", "{}")}) {
    auto resp = client_.Send(Context::Background(), req);
    ASSERT_TRUE(resp);
    // The body has to be read to its end: a connection with an unfinished answer on it cannot
    // carry the next request.
    Lines(**resp);
  }
  EXPECT_EQ(server_.Connections(), 1);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
}

TEST_F(HttpClientTest, NeverFollowsRedirects) {
  // The target is queued as well, so a client that did follow would get a 200 and show up as a
  // second request.
  server_.Enqueue("GET", "/from", Reply::Text(302, "").With("Location", "/to"));
  server_.Enqueue("GET", "/to", Reply::Text(200, "moved"));
  auto resp = client_.Send(Context::Background(), Get("/from"));
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->status(), 302);
  EXPECT_EQ((*resp)->Header("location"), "/to");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HttpClientTest, CancelWakesABlockedRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto resp = SendStalling(ctx);
  ASSERT_TRUE(resp);
  // A cancel may drop what was not read yet, so take the sent lines first.
  for (const char* want : {"data: first", ""}) {
    auto line = (*resp)->ReadLine();
    ASSERT_TRUE(line && *line) << want;
    EXPECT_EQ(**line, want);
  }
  // Waits until the server has sent everything and stalls, then cancels. The read below may not be
  // blocked yet at that moment; either order must end in kCancelled. The jthread joins at the end
  // of the test, before the response and context it was declared after are destroyed.
  std::jthread canceller([&, cancel = cancel] {
    server_.WaitForStall();
    cancel();
  });
  auto line = (*resp)->ReadLine();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(ErrorKind::kCancelled)) << line.error().message();
  ASSERT_NE(line.error().Payload<Phase>(), nullptr);
  EXPECT_EQ(*line.error().Payload<Phase>(), Phase::kReadingBody);
}

TEST_F(HttpClientTest, CancelWakesAReadThatHandsRunsOver) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto resp = SendStalling(ctx);
  ASSERT_TRUE(resp);
  std::jthread canceller([&, cancel = cancel] {
    server_.WaitForStall();
    cancel();
  });
  std::string seen;
  // The sink never stops and the body never ends, so only the cancel can finish this call.
  auto st = (*resp)->ReadRuns([&](std::string_view run) -> Result<bool> {
    seen += run;
    return true;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled)) << st.error().message();
  // What arrived before the cancel may or may not have been handed over.
  EXPECT_TRUE(seen.empty() || seen == "data: first\n\n") << seen;
}

TEST_F(HttpClientTest, CancelWakesAWaitForHeaders) {
  // The server's worker may still wait after the test body has returned, so
  // the flag must outlive the body.
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  // Holds back the whole reply, status line included, so Send stays in its wait for headers. The
  // flag is captured by value to share its ownership with the worker.
  server_.SetHandler("GET", "/slow", [let_go](const fake_http::RecordedRequest&) {
    while (!*let_go) std::this_thread::sleep_for(5ms);
    return Reply::Text(200, "late");
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    server_.WaitForRequests(1);
    cancel();
  });
  // The flag is set right after Send returns and before the assertions, since an ASSERT that left
  // the test early would keep the worker looping.
  auto resp = client_.Send(ctx, Get("/slow"));
  *let_go = true;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::kCancelled));
  ASSERT_NE(resp.error().Payload<Phase>(), nullptr);
  EXPECT_EQ(*resp.error().Payload<Phase>(), Phase::kBeforeHeaders);
}

TEST_F(HttpClientTest, FailuresCarryTheirPhase) {
  // Refused connection: before headers.
  FakeHttpServer* gone = new FakeHttpServer();
  // The URL is taken while the server lives. Once it is deleted nothing listens on that port,
  // which gives a refused connection without relying on a fixed port number.
  std::string url = gone->base_url() + "/x";
  delete gone;
  auto resp = client_.Send(Context::Background(), Req("GET", url));
  ASSERT_FALSE(resp);
  ASSERT_NE(resp.error().Payload<Phase>(), nullptr);
  EXPECT_EQ(*resp.error().Payload<Phase>(), Phase::kBeforeHeaders);
  EXPECT_TRUE(resp.error().message().starts_with("GET " + url + ": ")) << resp.error().message();
  // The system's own words say what happened.
  EXPECT_TRUE(resp.error().message().ends_with("(connection refused)")) << resp.error().message();

  // Connection closed before the advertised end of the body: while reading.
  Reply reply = Reply::Text(200, "partial\n");
  reply.end = Reply::End::kAbort;
  Error err;
  for (Reading how : {Reading::kByLine, Reading::kPushed}) {
    server_.Enqueue("GET", "/abort", reply);
    resp = client_.Send(Context::Background(), Get("/abort"));
    ASSERT_TRUE(resp);
    // Reset on every pass, or the error of the previous way of reading could satisfy the checks
    // below.
    err = Error();
    EXPECT_EQ(Lines(**resp, &err, how), std::vector<std::string>{"partial"});
    ASSERT_NE(err.Payload<Phase>(), nullptr);
    EXPECT_EQ(*err.Payload<Phase>(), Phase::kReadingBody);
  }

  // Nothing more arrives within the idle time-out.
  reply = Reply::Sse("data: x\n");
  reply.end = Reply::End::kStall;
  server_.Enqueue("GET", "/idle", reply);
  Request req = Get("/idle");
  req.idle_timeout = 100ms;
  resp = client_.Send(Context::Background(), req);
  if (resp) {
    EXPECT_EQ(Lines(**resp, &err), std::vector<std::string>{"data: x"});
  } else {
    // A busy machine may spend the time-out before the headers; the same
    // time-out then ends the wait for them.
    err = resp.error();
    ASSERT_NE(err.Payload<Phase>(), nullptr);
    EXPECT_EQ(*err.Payload<Phase>(), Phase::kBeforeHeaders);
  }
  // Both branches meet here with err set, so the kind and text must be the same whichever wait ran
  // out. No peer is named in the request, hence the general wording.
  EXPECT_TRUE(err.Is(ErrorKind::kDeadlineExceeded));
  EXPECT_NE(err.message().find("no data received for 100ms"), std::string::npos) << err.message();
}

TEST(HttpSystemWordsTest, AddsTheSystemsReasonOnce) {
  struct Case {
    std::string detail;
    int os_errno;
    std::string resolver;
    std::string want;
  } cases[] = {
      {"Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", ECONNREFUSED, "",
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server (connection refused)"},
      {"Failed to connect to 10.1.1.1 port 80: Couldn't connect to server", EHOSTUNREACH, "",
       "Failed to connect to 10.1.1.1 port 80: Couldn't connect to server (no route to host)"},
      {"Could not resolve host: nowhere.invalid", 0, "Name or service not known",
       "Could not resolve host: nowhere.invalid (Name or service not known)"},
      // Already said, or nothing to add.
      {"Recv failure: Connection reset by peer", ECONNRESET, "", "Recv failure: Connection reset by peer"},
      {"Operation timed out after 5 ms", 0, "", "Operation timed out after 5 ms"},
  };
  // The fourth case wants no addition although the text has "Connection" with a capital and the
  // errno words are added in lower case, so the check for words already present must ignore case.
  // Resolver words keep their own capitals.
  for (const Case& c : cases) {
    EXPECT_EQ(WithSystemWords(c.detail, c.os_errno, c.resolver), c.want) << c.detail;
  }
}

}  // namespace
}  // namespace tolvar::http
