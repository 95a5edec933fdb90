#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_text.h"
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

// The uncached form writes the same file, and once it returns the file's
// pages are no longer held in the page cache (where the file system can
// drop them at all).
TEST(FsTest, UncachedAtomicWriteLeavesNothingCached) {
  auto dir = std::filesystem::temp_directory_path() / ("tolvar-fs-" + NewKsuid());
  std::filesystem::create_directories(dir);
  auto file = dir / "c.yaml";
  std::string bytes;
  for (int i = 0; bytes.size() < (2u << 20); ++i) bytes += std::to_string(i) + " Grüße\n";
  ASSERT_TRUE(WriteFileAtomicUncached(file, "old", 0600).has_value());
  ASSERT_TRUE(WriteFileAtomicUncached(file, bytes, 0600).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir.c_str(), &fs), 0);
  if (fs.f_type != TMPFS_MAGIC) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec((bytes.size() + page - 1) / page);
    ASSERT_EQ(::mincore(map, bytes.size(), vec.data()), 0);
    std::size_t cached = 0;
    for (unsigned char v : vec) cached += v & 1;
    EXPECT_LT(cached, vec.size() / 10) << cached << " of " << vec.size() << " pages cached";
    ::munmap(map, bytes.size());
    ::close(fd);
  }
  EXPECT_EQ(ReadFile(file).value(), bytes);
  std::filesystem::remove_all(dir);
}

// A file written in pieces: the path keeps its previous file until Commit,
// which gives the pieces in order at exactly the asked mode; a writer
// dropped before Commit, a failed stage or a failed write leaves the
// previous file and no temporary.
TEST(FsTest, AtomicFileWriterInPieces) {
  auto dir = std::filesystem::temp_directory_path() / ("tolvar-fs-" + NewKsuid());
  std::filesystem::create_directories(dir);
  auto file = dir / "p.yaml";
  auto entries = [&] { return std::distance(std::filesystem::directory_iterator(dir), {}); };
  ASSERT_TRUE(WriteFileAtomic(file, "old", 0644).has_value());
  std::string want;
  {
    auto w = AtomicFileWriter::Create(file, 0600, true);
    ASSERT_TRUE(w) << w.error().message();
    for (int i = 0; want.size() < (1u << 20); ++i) {
      const std::string piece(static_cast<std::size_t>(1000 + i * 4099 % 70000), static_cast<char>('a' + i % 26));
      w->Write(piece);
      want += piece;
      if (i % 7 == 0) {
        EXPECT_EQ(ReadFile(file).value(), "old");
      }
    }
    ASSERT_TRUE(w->Commit().has_value());
  }
  EXPECT_EQ(ReadFile(file).value(), want);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1);

  ASSERT_TRUE(WriteFileAtomic(file, "old", 0644).has_value());
  {
    auto w = AtomicFileWriter::Create(file, 0644, false);
    ASSERT_TRUE(w);
    w->Write("never committed");
  }
  EXPECT_EQ(ReadFile(file).value(), "old");
  EXPECT_EQ(entries(), 1);

  for (std::string stage : {"write", "sync", "rename"}) {
    testing::SetAtomicWriteHook([stage](std::string_view s) { return s != stage; });
    auto w = AtomicFileWriter::Create(file, 0644, true);
    if (w) {
      w->Write("new");
      EXPECT_FALSE(w->Commit().has_value()) << stage;
    } else {
      EXPECT_EQ(stage, "write");
    }
    testing::SetAtomicWriteHook(nullptr);
    EXPECT_EQ(ReadFile(file).value(), "old") << stage;
    EXPECT_EQ(entries(), 1) << stage;
  }

  // A write the system refuses (past the file size limit) fails the commit.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status committed = Ok();
  {
    auto w = AtomicFileWriter::Create(file, 0644, true);
    ASSERT_TRUE(w);
    w->Write(std::string(48 << 10, 'x'));
    w->Write(std::string(48 << 10, 'y'));
    w->Write("z");
    committed = w->Commit();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(committed.has_value());
  EXPECT_NE(committed.error().message().find("write"), std::string::npos) << committed.error().message();
  EXPECT_EQ(ReadFile(file).value(), "old");
  EXPECT_EQ(entries(), 1);
  std::filesystem::remove_all(dir);
}

// A batch in two folders: written whole with the asked mode; a failure at
// any stage, or at the n-th rename, leaves each path old or new and whole,
// and no temporary anywhere.
TEST(FsTest, BatchOfAtomicWritesFailsWithoutTearingOrLeftovers) {
  auto dir = std::filesystem::temp_directory_path() / ("tolvar-fs-" + NewKsuid());
  std::filesystem::create_directories(dir / "one");
  std::filesystem::create_directories(dir / "two");
  const std::vector<std::filesystem::path> paths = {dir / "one" / "a.gob", dir / "two" / "b.gob", dir / "one" / "c.gob"};
  auto batch = [&](std::string_view bytes) {
    std::vector<FileWrite> w;
    for (const auto& p : paths) w.push_back({p, bytes});
    return w;
  };
  ASSERT_TRUE(WriteFilesAtomic(batch("old"), 0600).has_value());
  for (const auto& p : paths) {
    EXPECT_EQ(ReadFile(p).value(), "old");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct Case {
    std::string stage;
    int failing_call;  // of that stage, from 1
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"write", 1, {"old", "old", "old"}},
      {"write", 3, {"old", "old", "old"}},
      {"sync", 1, {"old", "old", "old"}},
      {"rename", 1, {"old", "old", "old"}},
      {"rename", 3, {"new", "new", "old"}},
  };
  for (const Case& tc : cases) {
    ASSERT_TRUE(WriteFilesAtomic(batch("old"), 0600).has_value());
    int calls = 0;
    testing::SetAtomicWriteHook([&](std::string_view s) { return s != tc.stage || ++calls != tc.failing_call; });
    EXPECT_FALSE(WriteFilesAtomic(batch("new"), 0600).has_value()) << tc.stage << tc.failing_call;
    testing::SetAtomicWriteHook(nullptr);
    for (std::size_t k = 0; k < paths.size(); ++k) {
      EXPECT_EQ(ReadFile(paths[k]).value(), tc.after[k]) << tc.stage << tc.failing_call << " " << paths[k];
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "one"), {}), 2) << tc.stage;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "two"), {}), 1) << tc.stage;
  }
  EXPECT_TRUE(WriteFilesAtomic({}, 0600).has_value());
  std::filesystem::remove_all(dir);
}

// Syncing the files a batch wrote: each file and each folder given, and the
// first one that cannot be synced fails the call by its path.
TEST(FsTest, SyncOfWrittenFilesReportsWhatCannotBeSynced) {
  auto dir = std::filesystem::temp_directory_path() / ("tolvar-fs-" + NewKsuid());
  std::filesystem::create_directories(dir / "one");
  const std::filesystem::path a = dir / "one" / "a.gob", b = dir / "one" / "b.gob";
  const FileWrite writes[] = {{a, "a"}, {b, "b"}};
  ASSERT_TRUE(WriteFilesWhole(writes, 0600).has_value());
  EXPECT_EQ(ReadFile(a).value(), "a");
  EXPECT_EQ(ReadFile(b).value(), "b");
  struct Case {
    std::vector<std::filesystem::path> files, folders;
    std::string error;  // empty: no failure
  };
  const std::vector<Case> cases = {
      {{a, b}, {dir / "one", dir}, ""},
      {{}, {}, ""},
      {{a}, {""}, ""},  // the folder above a relative path of one component
      {{a, dir / "one" / "gone.gob", b}, {dir / "one"}, (dir / "one" / "gone.gob").string()},
      {{a}, {dir / "none"}, (dir / "none").string()},
  };
  for (const Case& tc : cases) {
    auto synced = SyncWrittenFiles(tc.files, tc.folders);
    if (tc.error.empty()) {
      EXPECT_TRUE(synced.has_value()) << synced.error().message();
    } else {
      ASSERT_FALSE(synced.has_value()) << tc.error;
      EXPECT_NE(synced.error().message().find(tc.error), std::string::npos) << synced.error().message();
    }
  }
  int syncs = 0;
  testing::SetAtomicWriteHook([&](std::string_view s) { return s != "sync" || ++syncs != 1; });
  EXPECT_FALSE(SyncWrittenFiles(std::vector{a}, std::vector{dir}).has_value()) << "a failed sync is reported";
  testing::SetAtomicWriteHook(nullptr);
  std::filesystem::remove_all(dir);
}

// A FIFO, a device and links to them are refused at once, never waited on
// or read to their end; a regular file through a link is read; the limit
// refuses a file past it.
TEST(FsTest, ReadFileTakesOnlyRegularFilesWithinTheLimit) {
  auto dir = std::filesystem::temp_directory_path() / ("tolvar-read-" + NewKsuid());
  std::filesystem::create_directories(dir);
  const auto fifo = dir / "fifo.json", regular = dir / "state.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileAtomic(regular, "0123456789").has_value());
  std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
  std::filesystem::create_symlink(fifo, dir / "to-fifo.json");
  std::filesystem::create_symlink(regular, dir / "to-state.json");
  for (const char* name : {"fifo.json", "zero.json", "to-fifo.json"}) {
    auto read = ReadFile(dir / name, kOwnFileLimit);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().message(), "read " + (dir / name).string() + ": not a regular file");
    EXPECT_EQ(read.error().kind(), ErrorKind::kInvalidArgument);
    EXPECT_FALSE(ReadFile(dir / name).has_value()) << "without a limit too: " << name;
  }
  EXPECT_EQ(ReadFile(dir / "to-state.json", 10).value_or("?"), "0123456789");
  auto over = ReadFile(regular, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "read " + regular.string() + ": larger than 9 bytes");
  EXPECT_EQ(over.error().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(ReadFile(dir / "missing.json").error().kind(), ErrorKind::kNotFound);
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

// Texts written per record must read exactly as DumpJson writes them:
// escapes, multi-byte text and every kind of broken UTF-8 included.
// Text from outside keeps every piece: bytes that are not UTF-8 and lone
// surrogate escapes read as U+FFFD, everything else as nlohmann reads it.
TEST(JsonTest, ParsingOutsideTextReplacesWhatIsNoText) {
  struct Case {
    std::string json, text;
  };
  const std::vector<Case> cases = {
      {R"("plain \u00e9 \ud83d\ude00")", "plain \u00e9 \U0001F600"},
      {"\"caf\xc3 au\"", "caf\uFFFD au"},
      {"\"\xe2\x82\"", "\uFFFD"},                 // a cut sequence: one mark
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},    // an encoded surrogate: a mark a byte
      {"\"\xff\xfe\"", "\uFFFD\uFFFD"},
      {R"("a\ud800b")", "a\uFFFDb"},
      {R"("\udc00")", "\uFFFD"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\\ud800")", "\\ud800"},              // an escaped backslash, then letters
      {R"("\\\ud800")", "\\\uFFFD"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseJsonKeepingText(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.json << ": " << parsed.error().message();
    EXPECT_EQ(parsed->get<std::string>(), c.text) << c.json;
  }
  const std::string whole = R"({"a":"ok"})";
  EXPECT_EQ(ReplaceInvalidJsonText(whole), whole);
  // What is wrong for other reasons stays wrong.
  EXPECT_FALSE(ParseJsonKeepingText(R"({"a": [ not json)").has_value());
  EXPECT_FALSE(ParseJsonKeepingText("\"\xc3\" trailing").has_value());
}

TEST(JsonTest, AppendedStringIsWhatDumpWrites) {
  std::vector<std::string> cases = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      std::string("\x00\x01\b\t\n\x0b\f\r\x1f\x7f", 11),
      "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x80\x94 \xf0\x9f\x98\x80 \xef\xbf\xbf",
      "cut \xe2\x80",          // a sequence cut short at the end
      "lone \x80 continuation",
      "overlong \xc0\xaf and \xe0\x80\xaf",
      "surrogate \xed\xa0\x80",
      "past U+10FFFF \xf4\x90\x80\x80 \xf5\x80\x80\x80",
      "bad second byte \xe2\x28\xa1 \xc3\x28",
      "\xff\xfe",
  };
  // And random bytes, weighted to the ones that need care.
  std::mt19937 rng(7);
  const unsigned char pool[] = {'a', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0xbf, 0xc2, 0xc3, 0xe0, 0xe2, 0xed, 0xf0, 0xf4, 0xff};
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 12, 'x');
    for (char& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
    cases.push_back(s);
  }
  // Long plain runs are taken many bytes at a time: a byte that needs care
  // at every offset of one.
  for (const char* odd : {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xbc", "\xe2\x80\x94", "\xe2\x80", "\xff", " "}) {
    for (std::size_t at = 0; at < 24; ++at) {
      cases.push_back(std::string(at, 'a') + odd + std::string(19, 'b') + odd + std::string(at % 9, 'c'));
    }
  }
  // Short texts and long ones are written by different loops: both sides
  // of the line, with escapes and broken text near either end.
  for (std::size_t size : {4095u, 4096u, 4097u, 9000u}) {
    for (const char* odd : {"\"\x01", "\xc3\xbc\xe2\x80\x94", "\xe2\x80", "\n"}) {
      const std::string plain(size - std::strlen(odd), 'a');
      cases.push_back(plain + odd);
      cases.push_back(odd + plain);
    }
  }
  for (const std::string& c : cases) {
    std::string out = "prefix:";
    AppendJsonString(out, c);
    EXPECT_EQ(out, "prefix:" + Json(c).dump(-1, ' ', false, Json::error_handler_t::replace))
        << ::testing::PrintToString(c);
  }
}

// A random value: nested objects and lists, texts of the bytes that need
// care (broken UTF-8 included when `broken`), numbers of every kind.
Json RandomValue(std::mt19937& rng, int depth, bool broken) {
  const unsigned char pool[] = {'a', 'z', ' ', '"', '\\', '/', 0x01, 0x1f, 0x7f, '\n', '\t'};
  const std::vector<std::string> pieces = {"\xc3\xbc", "\xe2\x80\x94", "\xf0\x9f\x98\x80", "\xef\xbf\xbf"};
  auto text = [&] {
    std::string out;
    for (std::size_t n = rng() % 14; n > 0; --n) {
      const unsigned r = rng() % 10;
      if (r < 2) {
        out += pieces[rng() % pieces.size()];
      } else if (r == 2 && broken) {
        out += static_cast<char>(0x80 + rng() % 0x80);
      } else {
        out += static_cast<char>(pool[rng() % sizeof pool]);
      }
    }
    if (rng() % 20 == 0) out += std::string(5000 + rng() % 100, 'x');
    return out;
  };
  switch (depth > 5 ? rng() % 6 : rng() % 8) {
    case 0: return text();
    case 1: return static_cast<std::int64_t>(rng()) - static_cast<std::int64_t>(rng()) * 4096;
    case 2: {
      const std::uint64_t edges[] = {0, 999999999999999999ull, 1000000000000000000ull, 9223372036854775807ull,
                                     9223372036854775808ull, 18446744073709551615ull};
      return edges[rng() % 6];
    }
    case 3: {
      const double floats[] = {0.5, -1.25e-7, 3.0, 1e300, -0.0, 123456.789};
      return floats[rng() % 6];
    }
    case 4: return rng() % 2 == 0;
    case 5: return nullptr;
    case 6: {
      Json list = Json::array();
      for (std::size_t n = rng() % 5; n > 0; --n) list.push_back(RandomValue(rng, depth + 1, broken));
      return list;
    }
    default: {
      Json object = Json::object();
      for (std::size_t n = rng() % 5; n > 0; --n) object[text()] = RandomValue(rng, depth + 1, broken);
      return object;
    }
  }
}

// Our writer and reader give what nlohmann's give: the same text for every
// value, broken UTF-8 included, and the same value (or the same error) for
// every text, whichever of the two reads it.
TEST(JsonTest, DumpAndParseAreNlohmannsOwn) {
  auto theirs = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    const Json value = RandomValue(rng, 0, i % 3 == 0);
    const std::string text = theirs(value);
    ASSERT_EQ(DumpJson(value), text);
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    const Json want = Json::parse(text);
    ASSERT_EQ(*parsed, want) << text;
    ASSERT_EQ(theirs(*parsed), theirs(want)) << text;  // key order and number kinds too
    ASSERT_EQ(parsed->type(), want.type()) << text;
  }
  const std::vector<std::string> texts = {
      R"({"a":1,"b":2,"a":3})",  // a key twice keeps its first place and last value
      " \t\r\n[1 , -0 ,0, {} ,[], \"\" ] \n",
      R"(["\u00e9\ud83d\ude00", "\/\b\f"])",
      R"(["\/\b\f\n\r\t\"\\ plain", {"\/":"x"}])",
      "123456789012345678",
      "1234567890123456789",
      "-1234567890123456789",
      "18446744073709551616",
      "[1.5e3, 2E-2, -0.0]",
      R"({"k":"v"})",
  };
  const std::vector<std::string> broken = {
      "", " ", "{", "[1,]", "[1 2]", R"({"a" 1})", R"({"a":1,})", "01", "-", "1.", "1e", ".5", "+1",
      "tru", "nul", "[true false]", "\"unclosed", "\"ctrl \x01\"", "\"bad \xff\"", R"("\x")", R"("\u12")",
      R"("\ud800")", "[1]x", "{}{}", R"({1:2})", "\"\xe2\x80\"",
  };
  for (const std::string& text : texts) {
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    const Json want = Json::parse(text);
    EXPECT_EQ(theirs(*parsed), theirs(want)) << text;
    EXPECT_EQ(parsed->type(), want.type()) << text;
  }
  for (const std::string& text : broken) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed) << text;
    std::string want;
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::exception& e) {
      want = e.what();
    }
    EXPECT_EQ(parsed.error().message(), want) << text;
  }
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
