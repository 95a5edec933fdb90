/*
 * Sends JSON text through Registry::Call and compares the JSON or error text that comes back. A
 * fixture binds the methods of one plain class and a lambda, so a call passes through the handler
 * templates in both directions. Two tables carry most of the cases, one for calls that must
 * succeed and one for calls that must fail. A new conversion therefore needs a method, a Bind in
 * SetUp and a table row, and the name count in the listing test has to follow the Bind.
 */
#include "platform/bridge/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tolvar::bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A user type that converts through the two functions below, which sit in its own namespace so
// that argument-dependent lookup finds them.
struct Record {
  std::string name;
  int count = 0;
  std::optional<std::string> note;
};

// An unset note leaves its key out instead of writing null, so record "a" in the Records case
// comes back with two keys.
void to_json(Json& j, const Record& r) {
  j = Json{{"name", r.name}, {"count", r.count}};
  if (r.note) j["note"] = *r.note;
}
// at() throws on a missing key, and the {"name":"b"} row expects that to come back as an error
// naming the item. The note is optional, and contains() must come first because the const
// operator[] may not be used on a missing key.
void from_json(const Json& j, Record& r) {
  j.at("name").get_to(r.name);
  j.at("count").get_to(r.count);
  if (j.contains("note")) r.note = j["note"].get<std::string>();
}

// The signatures differ in what the templates must handle: plain values, Result, Status, void,
// optional, raw Json, a const method and a context. The bodies do next to nothing, so a wrong
// answer points at the conversion.
class Service {
 public:
  std::string Echo(std::string s) { return s; }
  Result<int> Add(int a, int b) { return a + b; }
  Status Check(const std::string& why) {
    if (why.empty()) return Ok();
    return Fail(why);
  }
  std::vector<std::string> Empty() { return {}; }
  Result<std::vector<Record>> Records(const std::vector<Record>& in) { return in; }
  std::optional<std::string> Maybe(std::optional<std::string> v) { return v; }
  Json Raw(const Json& j) { return j; }
  double Half(double d) const { return d / 2; }
  // The leading const Context& makes TakesContext true, so Maker<true> drops it from the page
  // parameters and CheckArgs expects one argument, not two.
  std::string Where(const Context& ctx, std::string s) { return ctx.Done() ? "cancelled" : s; }
  void Touch() { ++touched; }
  std::string Throws() { throw std::runtime_error("disk on fire"); }
  // One byte wide to test the range check: 255 passes, and -1 is refused instead of wrapping round
  // to 255.
  std::uint8_t Small(std::uint8_t v) { return v; }
  bool Not(bool b) { return !b; }
  std::map<std::string, int> Counts(std::map<std::string, int> m) { return m; }

  // Shows that Touch really ran, which the null answered for a void method cannot show.
  int touched = 0;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.Bind("Svc", "Echo", &Service::Echo, &svc_);
    r_.Bind("Svc", "Add", &Service::Add, &svc_);
    r_.Bind("Svc", "Check", &Service::Check, &svc_);
    r_.Bind("Svc", "Empty", &Service::Empty, &svc_);
    r_.Bind("Svc", "Records", &Service::Records, &svc_);
    r_.Bind("Svc", "Maybe", &Service::Maybe, &svc_);
    r_.Bind("Svc", "Raw", &Service::Raw, &svc_);
    // Half is const, so only the Bind overload for const methods matches it.
    r_.Bind("Svc", "Half", &Service::Half, static_cast<const Service*>(&svc_));
    r_.Bind("Svc", "Where", &Service::Where, &svc_);
    r_.Bind("Svc", "Touch", &Service::Touch, &svc_);
    r_.Bind("Svc", "Throws", &Service::Throws, &svc_);
    r_.Bind("Svc", "Small", &Service::Small, &svc_);
    r_.Bind("Svc", "Not", &Service::Not, &svc_);
    r_.Bind("Svc", "Counts", &Service::Counts, &svc_);
    // BindFunction reads the parameter types through std::function, so the lambda needs a fixed
    // signature; one with auto parameters would not compile.
    r_.BindFunction("Other", "Join", [](const std::vector<std::string>& parts, const std::string& sep) {
      std::string out;
      for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
      return out;
    });
  }

  // Json::parse throws on malformed text, so a typo in a table row shows up as an exception, not
  // as a refused call.
  Result<Json> Call(std::string_view name, std::string_view args) {
    return r_.Call(Context::Background(), name, Json::parse(args));
  }

  // The handlers in r_ keep a raw pointer to svc_, which is declared first and so is destroyed
  // last.
  Service svc_;
  Registry r_;
};

// Compares the dumped text, not Json values, so key order counts too: Raw gives back "z" before
// "a" as it came, while Counts comes back sorted because std::map iterates in key order.
TEST_F(RegistryTest, ConvertsArgumentsAndResults) {
  struct Case {
    const char* name;
    const char* args;
    const char* result;
  } cases[] = {
      {"cmd.Svc.Echo", R"(["hi"])", R"("hi")"},
      {"cmd.Svc.Add", "[2, 40]", "42"},
      {"cmd.Svc.Check", R"([""])", "null"},  // an error-only method answers null
      {"cmd.Svc.Empty", "[]", "[]"},          // an empty list is [], never null
      {"cmd.Svc.Records", R"([[{"name":"a","count":1},{"name":"b","count":2,"note":"x"}]])",
       R"([{"name":"a","count":1},{"name":"b","count":2,"note":"x"}])"},
      {"cmd.Svc.Records", "[[]]", "[]"},
      {"cmd.Svc.Maybe", R"([null])", "null"},
      {"cmd.Svc.Maybe", R"(["v"])", R"("v")"},
      {"cmd.Svc.Raw", R"([{"z":1,"a":[true,null]}])", R"({"z":1,"a":[true,null]})"},
      {"cmd.Svc.Half", "[3]", "1.5"},
      {"cmd.Svc.Half", "[5.0]", "2.5"},
      {"cmd.Svc.Where", R"(["here"])", R"("here")"},  // the context is not a page argument
      {"cmd.Svc.Touch", "[]", "null"},
      {"cmd.Svc.Small", "[255]", "255"},
      {"cmd.Svc.Not", "[false]", "true"},
      {"cmd.Svc.Counts", R"([{"b":2,"a":1}])", R"({"a":1,"b":2})"},
      {"cmd.Other.Join", R"([["x","y"], "-"])", R"("x-y")"},
  };
  for (const auto& c : cases) {
    auto got = Call(c.name, c.args);
    ASSERT_TRUE(got) << c.name << " " << c.args << ": " << got.error().message();
    EXPECT_EQ(DumpJson(*got), c.result) << c.name << " " << c.args;
  }
  // Holds while the table has exactly one Touch row.
  EXPECT_EQ(svc_.touched, 1);
}

// Positions are counted in two ways within one message: arguments from 1, list items from 0. For
// [["x", 1], "-"] the bad value is therefore "argument 1: item 1".
TEST_F(RegistryTest, RefusesMismatchesWithAClearText) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"cmd.Svc.Add", "[1]", "cmd.Svc.Add: expected 2 arguments, got 1"},
      {"cmd.Svc.Add", "[1, 2, 3]", "cmd.Svc.Add: expected 2 arguments, got 3"},
      {"cmd.Svc.Empty", "[1]", "cmd.Svc.Empty: expected 0 arguments, got 1"},
      {"cmd.Svc.Echo", R"({"a":1})", "cmd.Svc.Echo: arguments must be a JSON list, got an object"},
      {"cmd.Svc.Echo", "[5]", "cmd.Svc.Echo: argument 1: expected a string, got an integer"},
      {"cmd.Svc.Add", R"([1, "2"])", "cmd.Svc.Add: argument 2: expected an integer, got a string"},
      {"cmd.Svc.Add", "[1, 2.5]", "cmd.Svc.Add: argument 2: expected an integer, got a number"},
      {"cmd.Svc.Add", "[true, 1]", "cmd.Svc.Add: argument 1: expected an integer, got a boolean"},
      {"cmd.Svc.Add", "[1, 99999999999]", "cmd.Svc.Add: argument 2: integer 99999999999 out of range"},
      {"cmd.Svc.Small", "[-1]", "cmd.Svc.Small: argument 1: integer -1 out of range"},
      {"cmd.Svc.Not", "[0]", "cmd.Svc.Not: argument 1: expected a boolean, got an integer"},
      {"cmd.Svc.Half", "[null]", "cmd.Svc.Half: argument 1: expected a number, got null"},
      {"cmd.Svc.Maybe", "[3]", "cmd.Svc.Maybe: argument 1: expected a string, got an integer"},
      {"cmd.Svc.Records", R"([[{"name":"a","count":1}, {"name":"b"}]])", "cmd.Svc.Records: argument 1: item 1: "},
      {"cmd.Svc.Counts", R"([{"a":"1"}])", R"(cmd.Svc.Counts: argument 1: key "a": expected an integer)"},
      {"cmd.Other.Join", R"([["x", 1], "-"])", "cmd.Other.Join: argument 1: item 1: expected a string, got an integer"},
      {"cmd.Svc.Nope", "[]", "unknown method: cmd.Svc.Nope"},
      {"cmd.Svc.Check", R"(["no such project"])", "no such project"},  // the method's own error, unchanged
      {"cmd.Svc.Throws", "[]", "cmd.Svc.Throws: disk on fire"},
  };
  for (const auto& c : cases) {
    auto got = Call(c.name, c.args);
    // The streamed text is evaluated only when the assertion fails, which is just when got holds a
    // value to dump.
    ASSERT_FALSE(got) << c.name << " " << c.args << " answered " << DumpJson(*got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name << " " << c.args;
    // Refused argument lists are invalid arguments; the rest keep their own kind.
    bool refused = std::string_view(c.error).starts_with(c.name) && std::string_view(c.name) != "cmd.Svc.Throws";
    // The kind is derived from the expected text: a row that starts with its own method name
    // counts as refused. Throws starts that way too but is no argument error, so it is excluded by
    // name; a similar new row would need the same.
    EXPECT_EQ(got.error().Is(ErrorKind::kInvalidArgument), refused) << c.name;
  }
}

// Cancelling before the call keeps timing out of the test. The answer "cancelled" shows that the
// method received this ctx.
TEST_F(RegistryTest, SuppliesTheCallersContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = r_.Call(ctx, "cmd.Svc.Where", Json::parse(R"(["here"])"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "cancelled");
}

// The 15 names are 14 from Svc and one from Other. Has needs the full name, so the form without
// "cmd." is not found.
TEST_F(RegistryTest, ListsEveryNameSorted) {
  EXPECT_TRUE(r_.Has("cmd.Svc.Echo"));
  EXPECT_FALSE(r_.Has("Svc.Echo"));
  auto names = r_.Names();
  EXPECT_EQ(names.size(), 15u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "cmd.Other.Join");
  EXPECT_EQ(names.back(), "cmd.Svc.Where");
}

// EXPECT_DEATH runs the second bind in a child process and matches the pattern against what that
// process writes to standard error.
TEST(RegistryDeathTest, BindingANameTwiceAborts) {
  Registry r;
  r.BindFunction("A", "B", [] { return 1; });
  EXPECT_DEATH(r.BindFunction("A", "B", [] { return 2; }), "cmd.A.B bound twice");
}

}  // namespace
}  // namespace tolvar::bridge
