#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/json.h"
#include "pkg/utils/ksuid.h"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

TEST(ErrorTest, WrapKeepsCauseTestable) {
  Error base = Error("boom", ErrorKind::kNotFound).WithPayload(42);
  Error e = Wrap(Wrap(base, "failed to load project"), "outer");
  EXPECT_EQ(e.message(), "outer: failed to load project: boom");
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
  ASSERT_NE(e.Payload<int>(), nullptr);
  EXPECT_EQ(*e.Payload<int>(), 42);
  EXPECT_EQ(fmt::format("x: {}", e), "x: outer: failed to load project: boom");
  EXPECT_TRUE(WrapText(Cancelled(), "stopped").Is(ErrorKind::kCancelled));
}

TEST(ContextTest, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> calls{0};
  child.OnCancel([&] { ++calls; });
  EXPECT_TRUE(child.Err().has_value());
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(child.Err().error().Is(ErrorKind::kCancelled));
  // Registering on a done scope runs at once.
  child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  // A child of a done parent starts done.
  auto [late, late_cancel] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(ctx.WaitFor(120s));
  EXPECT_TRUE(ctx.Err().error().Is(ErrorKind::kDeadlineExceeded));
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child.Err().error().Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, DroppedChildrenAndLateCancel) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) {
    auto [child, child_cancel] = WithCancel(parent);
    if (i % 2 == 0) child_cancel();
  }
  auto [kept, kept_cancel] = WithCancel(parent);
  bool ran = false;
  kept.OnCancel([&] { ran = true; });
  // Dropped children unregistered themselves; cancelling reaches the kept one only.
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    ScopedOnCancel guard(ctx, [&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(FsTest, AtomicWriteModeAndFailureKeepsOldFile) {
  auto dir = std::filesystem::temp_directory_path() / ("tolvar-fs-" + NewKsuid());
  std::filesystem::create_directories(dir);
  auto file = dir / "a.yaml";
  ASSERT_TRUE(WriteFileAtomic(file, "old", 0600).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (std::string stage : {"write", "sync", "rename"}) {
    testing::SetAtomicWriteHook([stage](std::string_view s) { return s != stage; });
    EXPECT_FALSE(WriteFileAtomic(file, "new", 0600).has_value()) << stage;
    testing::SetAtomicWriteHook(nullptr);
    EXPECT_EQ(ReadFile(file).value(), "old") << stage;
  }
  // No temporary is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

TEST(FsTest, PathComponent) {
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
                                std::string_view("../x"), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsSinglePathComponent(bad)) << bad;
  }
  // Control and bidirectional characters: a newline, a tab, DEL, a C1
  // control, the marks and embeddings that turn text right to left.
  for (std::string_view bad : {"RLBX9\nline", "a\tb", "a\x7f", "a\xc2\x85" "b", "a\xe2\x80\x8f" "b",
                               "a\xe2\x80\xae" "b", "a\xe2\x81\xa7" "b", "a\xd8\x9c" "b"}) {
    EXPECT_FALSE(IsSinglePathComponent(bad)) << bad;
  }
  for (std::string_view good : {"default", "my-project-2Kx9", "..a", "a.b", "caf\xc3\xa9", "\xe2\x80\x94" "dash"}) {
    EXPECT_TRUE(IsSinglePathComponent(good)) << good;
  }
  EXPECT_EQ(CheckPathComponent("project id", "../x").error().message(),
            "invalid project id: \"../x\" must be a single path component");
  EXPECT_EQ(CheckPathComponent("conversation id", "RLBX9\nline").error().message(),
            "invalid conversation id: \"RLBX9\\nline\" holds control or bidirectional characters");
}

// Outside input nested past the cap is refused before anything is built;
// brackets inside strings do not count.
TEST(JsonTest, NestingCap) {
  auto nested = [](int depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"lists at the cap", nested(512, '[', ']'), true},
      {"lists past the cap", nested(513, '[', ']'), false},
      {"objects past the cap", [] {
         std::string s;
         for (int i = 0; i < 513; ++i) s += "{\"a\":";
         return s + "1" + std::string(513, '}');
       }(), false},
      {"a hundred thousand, unclosed", std::string(100000, '['), false},
      {"brackets in a string", "[\"" + std::string(5000, '[') + "\"]", true},
      {"escaped quote in a string", "[\"\\\"" + std::string(600, '{') + "\"]", true},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJson(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(parsed.error().message(), "JSON nested deeper than 512 levels") << c.name;
      EXPECT_TRUE(parsed.error().Is(ErrorKind::kInvalidArgument)) << c.name;
    }
  }
}

TEST(JsonTest, DumpReplacesInvalidUtf8AndKeepsOrder) {
  Json j = Json::object();
  j["z"] = std::string("a\xff");
  j["a"] = 1;
  EXPECT_EQ(DumpJson(j), "{\"z\":\"a\xEF\xBF\xBD\",\"a\":1}");
  EXPECT_FALSE(ParseJson("{").has_value());
}

TEST(JsonTest, ModelFormSortsKeysEverywhereAndEscapesMarkup) {
  // Byte order: "A" < "a\\<" < "b", and "e" < the two bytes of U+00E9.
  Json j = Json::parse(R"({"b":[{"z":1,"a":"x<y>&z"}],"a\\<":{"\u00e9":1,"e":2},"A":null})");
  EXPECT_EQ(DumpJsonForModel(j),
            "{\"A\":null,\"a\\\\\\u003c\":{\"e\":2,\"\xc3\xa9\":1},\"b\":[{\"a\":\"x\\u003cy\\u003e\\u0026z\",\"z\":1}]}");
  auto back = ParseJson(DumpJsonForModel(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("b")[0]["a"], "x<y>&z");
  EXPECT_TRUE(back->contains("a\\<"));
  EXPECT_EQ(DumpJsonForModel(Json{{"k", "v"}}, 2), "{\n  \"k\": \"v\"\n}");
}

TEST(KsuidTest, FormatAndTimeOrder) {
  std::array<std::uint8_t, 16> zero{}, ones{};
  ones.fill(0xff);
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1400000000));
  EXPECT_EQ(Ksuid::At(t, zero).String(), std::string(27, '0'));
  auto t_max = std::chrono::system_clock::time_point(std::chrono::seconds(1400000000LL + 0xffffffffLL));
  EXPECT_EQ(Ksuid::At(t_max, ones).String(), "aWgEPTl1tmebfsQzFP4bxwgy80V");
  auto a = Ksuid::At(t + std::chrono::seconds(10), ones).String();
  auto b = Ksuid::At(t + std::chrono::seconds(11), zero).String();
  EXPECT_LT(a, b);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto k = NewKsuid();
    ASSERT_EQ(k.size(), 27u);
    ASSERT_TRUE(std::all_of(k.begin(), k.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tolvar
