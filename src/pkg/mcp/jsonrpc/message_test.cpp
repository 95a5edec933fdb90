/*
 * Checks the exact text Encode writes, the kinds ParseMessage tells apart, the texts it refuses
 * and the keys IDKey gives. Encoded lines are compared as whole strings, so key order and spacing
 * count as much as content. The tests share no state, so their order does not matter.
 */
#include "pkg/mcp/jsonrpc/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvar::mcp::jsonrpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(JsonrpcEncodeTest, CompactOneLineWithKeysInOrder) {
  EXPECT_EQ(Encode(NewRequest(2, "tools/list")), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // "b" must stay ahead of "a", so a Json type that sorts its keys would fail here. The newline
  // inside the value is written as an escape, which keeps the message on one line.
  EXPECT_EQ(Encode(NewRequest(3, "tools/call", Json{{"name", "x"}, {"arguments", {{"b", 1}, {"a", "l1\nl2"}}}})),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x","arguments":{"b":1,"a":"l1\nl2"}}})");
  // An empty params object is still written; only missing params, as in the ping below, leave the
  // key out.
  EXPECT_EQ(Encode(NewNotification("initialized", Json::object())),
            R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  EXPECT_EQ(Encode(NewNotification("ping")), R"({"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(Encode(NewSuccessResponse("a", Json{{"ok", true}})), R"({"jsonrpc":"2.0","id":"a","result":{"ok":true}})");
  // A null id is written as null rather than dropped.
  EXPECT_EQ(Encode(NewSuccessResponse(nullptr)), R"({"jsonrpc":"2.0","id":null})");
  // The id stays 7.0 and does not become 7, so a peer gets its id back as it wrote it.
  EXPECT_EQ(Encode(NewErrorResponse(7.0, kMethodNotFound, "method not found: x")),
            R"({"jsonrpc":"2.0","id":7.0,"error":{"code":-32601,"message":"method not found: x"}})");
  Response with_data = NewErrorResponse(1, kInternalError, "boom");
  // NewErrorResponse takes no data, so it is set on the finished record.
  with_data.error->data = Json{{"why", "x"}};
  EXPECT_EQ(Encode(with_data), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom","data":{"why":"x"}}})");
  // Invalid UTF-8 never breaks the line.
  EXPECT_EQ(Encode(NewNotification("n", Json{{"t", std::string("a\xff")}})),
            "{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":{\"t\":\"a\xef\xbf\xbd\"}}");
}

TEST(JsonrpcParseTest, KindsOfMessage) {
  // The null id makes this a request; testing the id for null instead of for presence would turn
  // it into a notification.
  auto req = ParseMessage(R"({"jsonrpc":"2.0","id":null,"method":"sampling/createMessage","params":[1]})");
  ASSERT_TRUE(req.has_value());
  ASSERT_TRUE(std::holds_alternative<Request>(*req));
  const auto& r = std::get<Request>(*req);
  EXPECT_TRUE(r.id.is_null());
  EXPECT_EQ(r.method, "sampling/createMessage");
  EXPECT_EQ(*r.params, Json::parse("[1]"));

  auto note = ParseMessage(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  ASSERT_TRUE(note.has_value());
  ASSERT_TRUE(std::holds_alternative<Notification>(*note));
  EXPECT_EQ(std::get<Notification>(*note).method, "notifications/tools/list_changed");
  EXPECT_FALSE(std::get<Notification>(*note).params.has_value());

  // The id stays the string "5", result and error are both kept although they come together, and
  // the unknown key "x" is ignored.
  auto resp = ParseMessage(R"({"jsonrpc":"2.0","id":"5","result":{"a":1},"error":{"code":-1,"message":"m","data":2},"x":1})");
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(std::holds_alternative<Response>(*resp));
  const auto& s = std::get<Response>(*resp);
  EXPECT_EQ(s.id, "5");
  EXPECT_EQ(*s.result, Json::parse(R"({"a":1})"));
  ASSERT_TRUE(s.error.has_value());
  EXPECT_EQ(s.error->code, -1);
  EXPECT_EQ(s.error->message, "m");
  EXPECT_EQ(*s.error->data, 2);

  // An id alone is enough for a response, so code that reads one must be ready to find neither a
  // result nor an error.
  auto bare = ParseMessage(R"({"jsonrpc":"2.0","id":3})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(std::get<Response>(*bare).result.has_value());
  EXPECT_FALSE(std::get<Response>(*bare).error.has_value());
}

TEST(JsonrpcParseTest, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The version cases cover a wrong string, a number in place of the string and a missing key. The
  // later ones are well-formed JSON objects whose fields have the wrong type, each refused under
  // the name of its own kind.
  const Case cases[] = {
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", "invalid or missing jsonrpc version"},
      {R"({"jsonrpc":2.0,"id":1,"method":"m"})", "invalid or missing jsonrpc version"},
      {R"({"id":1,"method":"m"})", "invalid or missing jsonrpc version"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", "invalid JSON: "},
      {"", "invalid JSON: "},
      {"42", "invalid JSON: "},
      {"{\"jsonrpc\":\"2.0\",", "invalid JSON: "},
      {R"({"jsonrpc":"2.0"})", "unrecognized message type"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", "invalid request: "},
      {R"({"jsonrpc":"2.0","method":[]})", "invalid notification: "},
      {R"({"jsonrpc":"2.0","id":1,"error":"bad"})", "invalid response: "},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})", "invalid response: "},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    // An expected text ending in ": " is only a prefix: some detail must follow it, but its
    // wording is left open. The others must match in full.
    if (std::string(c.error).ends_with(": ")) {
      EXPECT_THAT(m.error().message(), StartsWith(c.error)) << c.text;
      EXPECT_GT(m.error().message().size(), std::string(c.error).size()) << c.text;
    } else {
      EXPECT_EQ(m.error().message(), c.error) << c.text;
    }
  }
}

TEST(JsonrpcIDKeyTest, NumbersAndStringsOfTheSameIdMatch) {
  EXPECT_EQ(IDKey(7), "7");
  EXPECT_EQ(IDKey(7.0), "7");
  EXPECT_EQ(IDKey("7"), "7");
  EXPECT_EQ(IDKey(*ParseJson("7")), "7");
  EXPECT_EQ(IDKey(*ParseJson("7.0")), "7");
  // Past a million an integer still matches its float echo.
  EXPECT_EQ(IDKey(1000000), IDKey(1e6));
  // JSON text with an exponent is read as a float, so this takes the whole-number path of IDKey
  // and must not come out as "1e+06".
  EXPECT_EQ(IDKey(*ParseJson("1e6")), "1000000");
  EXPECT_EQ(IDKey(7.5), "7.5");
  // A null id has a key of its own, so looking one up is not an error.
  EXPECT_EQ(IDKey(nullptr), "<nil>");
  EXPECT_THAT(IDKey(-3), HasSubstr("-3"));
}

}  // namespace
}  // namespace tolvar::mcp::jsonrpc
