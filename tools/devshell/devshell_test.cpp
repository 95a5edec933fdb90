/*
 * Tests the WebSocket framing, the HTTP parsing and the timeouts of the devshell server. The codec
 * and parser tests work on byte strings in memory, with ClientFrame building the masked input. The
 * server test starts a real server on loopback, writes unfinished input through raw sockets and
 * reads until the server hangs up, so it depends on the server closing the connection.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/bridge/registry.h"
#include "platform/desktop/fakes.h"

#include "server.h"
#include "websocket.h"

namespace tolvar::devshell {
namespace {

// A client frame as a browser sends it: always masked.
std::string ClientFrame(std::uint8_t first_byte, std::string_view payload, std::string_view mask = "abcd") {
  std::string out(1, static_cast<char>(first_byte));
  size_t len = payload.size();
  if (len < 126) {
    out.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xFFFF) {
    // 126 announces a 16-bit big-endian length: a payload of 126 bytes gives FE 00 7E, and 65535
    // gives FE FF FF.
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    // 127 announces eight length bytes, highest first: 65536 is sent as 00 00 00 00 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  out += mask;
  // The mask repeats every four bytes: with "abcd", a leading 'h' (0x68) goes out as 0x68 ^ 0x61 =
  // 0x09.
  for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

TEST(WebSocketTest, AcceptKeyOfTheHandshake) {
  // The sample key and answer from RFC 6455, so the hash and its base64 form are checked against a
  // fixed value.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketTest, TakesMaskedFramesOfEverySizeAcrossPartialReads) {
  // 125/126 and 65535/65536 sit on either side of the switches between the three length encodings.
  for (size_t size : {0u, 5u, 125u, 126u, 65535u, 65536u, 200000u}) {
    std::string payload(size, 'x');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    // The ping behind the text frame shows that taking one frame leaves the next one's bytes in
    // the buffer.
    std::string wire = ClientFrame(0x81, payload) + ClientFrame(0x89, "p");
    std::string buffer;
    std::vector<Frame> frames;
    // Fed in pieces, as recv delivers them.
    for (size_t pos = 0; pos < wire.size(); pos += 7000) {
      buffer += wire.substr(pos, 7000);
      // One piece may complete both frames, so frames are taken until none is whole; an error
      // differs from an empty result, which only asks for more bytes.
      for (;;) {
        auto f = TakeFrame(buffer, 1 << 20);
        ASSERT_TRUE(f) << f.error().message();
        if (!*f) break;
        frames.push_back(std::move(**f));
      }
    }
    ASSERT_EQ(frames.size(), 2u) << size;
    EXPECT_EQ(frames[0].opcode, kText);
    EXPECT_EQ(frames[0].payload, payload);
    EXPECT_EQ(frames[1].opcode, kPing);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(WebSocketTest, RefusesWhatABrowserNeverSends) {
  // Each wire breaks one rule: 0xC1 sets a reserved bit, 0x83 uses opcode 3, 0x09 is a ping
  // without FIN, 126 bytes exceed the 125 allowed in a control frame, and 2000 exceed the limit of
  // 1000 passed below.
  struct Case {
    const char* what;
    std::string wire;
  } cases[] = {
      {"unmasked", std::string("\x81\x02hi", 4)},
      {"reserved bits", ClientFrame(0xC1, "hi")},
      {"unknown opcode", ClientFrame(0x83, "hi")},
      {"fragmented ping", ClientFrame(0x09, "hi")},
      {"long ping", ClientFrame(0x89, std::string(126, 'p'))},
      {"too large", ClientFrame(0x81, std::string(2000, 'x'))},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(TakeFrame(c.wire, 1000)) << c.what;
  }
}

TEST(WebSocketTest, AssemblesFragmentsAndRefusesBinaryAndOversize) {
  MessageAssembler a(10);
  auto r = a.Add({false, kText, "hel"});
  ASSERT_TRUE(r);
  // Success holding no message means that the final fragment is still to come.
  EXPECT_FALSE(*r);
  r = a.Add({true, kContinuation, "lo"});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "hello");
  // The message above is complete, so this continuation has nothing to continue.
  EXPECT_FALSE(a.Add({true, kContinuation, "x"}));
  EXPECT_FALSE(MessageAssembler(10).Add({true, kBinary, "x"}));
  MessageAssembler small(4);
  ASSERT_TRUE(small.Add({false, kText, "abc"}));
  // The limit covers the whole message: 3 + 2 = 5 bytes exceed 4, though each fragment fits.
  EXPECT_FALSE(small.Add({true, kContinuation, "de"}));
}

TEST(WebSocketTest, EncodesServerFramesUnmasked) {
  EXPECT_EQ(EncodeFrame(kText, "hi"), std::string("\x81\x02hi", 4));
  std::string mid = EncodeFrame(kText, std::string(300, 'a'));
  // 300 is 0x012C, sent in two bytes after the 126 marker (0x7E), whose mask bit is clear.
  EXPECT_EQ(mid.substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));
  std::string big = EncodeFrame(kText, std::string(70000, 'a'));
  // 70000 is 0x11170. The explicit length 10 keeps the zero bytes, at which a plain C string would
  // end.
  EXPECT_EQ(big.substr(0, 10), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  EXPECT_EQ(big.size(), 70010u);
}

TEST(HttpTest, ParsesTheRequestHeadAndQuery) {
  // The header's mixed case and surrounding spaces, and the query's %2F, are there to be
  // normalised by the lookups below.
  auto r = ParseRequest("GET /__tolvar/ws?token=ab%2Fc&x=1 HTTP/1.1\r\nHost: 127.0.0.1:5\r\nsec-websocket-key:  k== \r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/__tolvar/ws");
  EXPECT_EQ(r->Header("host"), "127.0.0.1:5");
  EXPECT_EQ(r->Header("Sec-WebSocket-Key"), "k==");
  EXPECT_EQ(r->Header("Origin"), "");
  EXPECT_EQ(QueryParam(r->query, "token"), "ab/c");
  EXPECT_EQ(QueryParam(r->query, "x"), "1");
  EXPECT_EQ(QueryParam(r->query, "y"), "");
  EXPECT_FALSE(ParseRequest("GET http://evil/ HTTP/1.1\r\n"));
  EXPECT_FALSE(ParseRequest("nonsense"));
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The caller
  // closes the descriptor.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Everything the server sends until it closes the connection.
std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  // recv gives 0 on an orderly close and -1 on an error; both end the loop, with what came before
  // kept.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A trickle of bytes cannot hold a connection: neither a request head nor
// a WebSocket frame that never completes.
TEST(ServerTest, SlowHeadsAndFramesAreCutOff) {
  bridge::Registry registry;
  desktop::RecordingDesktop desktop;
  auto server = Server::Start(registry, desktop, {.head_timeout = std::chrono::milliseconds(300),
                                                  .frame_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(server) << server.error().message();
  const std::string host = fmt::format("127.0.0.1:{}", (*server)->port());

  int slow = Connect((*server)->port());
  // Only the request line is sent; the blank line that would end the head never follows.
  ASSERT_EQ(::send(slow, "GET / HTTP/1.1\r\n", 16, 0), 16);
  EXPECT_TRUE(ReadToClose(slow).starts_with("HTTP/1.1 408 Request Timeout"));
  ::close(slow);

  const std::string head = fmt::format(
      "GET /__tolvar/ws?token={} HTTP/1.1\r\nHost: {}\r\nOrigin: http://{}\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      (*server)->token(), host, host);
  const std::string frame = ClientFrame(0x81, R"({"type":"call","id":1,"method":"cmd.App.Nothing","args":[]})");
  // The frame's start sent apart from the head, and in the head's own packet.
  for (bool together : {false, true}) {
    int ws = Connect((*server)->port());
    if (together) {
      // Ten bytes are the 2-byte header, the 4-byte mask and 4 of the 59 payload bytes, so the
      // frame has begun but cannot complete.
      const std::string both = head + frame.substr(0, 10);
      ASSERT_EQ(::send(ws, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
    } else {
      ASSERT_EQ(::send(ws, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
      ASSERT_EQ(::send(ws, frame.data(), 10, 0), 10);  // the rest never comes
    }
    const std::string got = ReadToClose(ws);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols")) << got;
    // 0x88 is FIN with the close opcode, 2 the payload length, and 0x03F0 is 1008.
    EXPECT_TRUE(got.ends_with(std::string("\x88\x02\x03\xf0", 4))) << "a close frame with 1008, together=" << together;
    ::close(ws);
  }
}

TEST(HttpTest, ComparesTokensExactly) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abd", "abc"));
  EXPECT_FALSE(SameSecret("ab", "abc"));
  // Two empty strings must not match, so an empty token cannot pass by equalling an empty secret.
  EXPECT_FALSE(SameSecret("", ""));
}

}  // namespace
}  // namespace tolvar::devshell
