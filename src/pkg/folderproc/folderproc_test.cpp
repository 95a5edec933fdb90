/*
 * Tests of the full scan, the compact listing and their helpers: binary check, ignore-file reader,
 * pattern rewriting and token estimate. Tests that need files build them in a TempTree and run the
 * code on its path. ScanCases holds the table of scan rules, and the Cases test builds a new tree
 * for each row, runs the scan or the listing on it and compares paths, counts and error text. The
 * tests after that cover large listings, JSON output, bad paths and unreadable folders.
 */
#include "pkg/folderproc/folderproc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/folderproc/tokens.h"

// The case tables name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tolvar::folderproc {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test. Tree entries: "dir/" makes a folder; otherwise
// the text is the file's content, with "<bin>" for 64 zero bytes, "|fifo"
// for a named pipe and "->target" for a symbolic link.
class TempTree {
 public:
  // The process id keeps test runs that share the temp folder apart, and the counter keeps the
  // trees of one run apart. remove_all comes first because process ids are reused: a tree left
  // behind by a killed run would otherwise mix its files with the new ones.
  TempTree() {
    static int n = 0;
    root_ = fs::temp_directory_path() / ("folderproc-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~TempTree() { fs::remove_all(root_); }

  // The last character of `rel` is read, so `rel` must not be empty. The return type has to be
  // void because ASSERT_EQ leaves with a plain return; a failed mkfifo therefore ends this call
  // but not the test that made it.
  void Add(const std::string& rel, const std::string& content = "") {
    fs::path p = root_ / rel;
    if (rel.back() == '/') {
      fs::create_directories(p);
      return;
    }
    fs::create_directories(p.parent_path());
    if (content == "|fifo") {
      ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
    } else if (content.starts_with("->")) {
      fs::create_symlink(content.substr(2), p);
    } else {
      std::ofstream out(p, std::ios::binary);
      if (content == "<bin>") {
        out << std::string(64, '\0');
      } else {
        out << content;
      }
    }
  }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

std::vector<std::string> Paths(const ProjectFolder& f) {
  std::vector<std::string> out;
  for (const auto& file : f.files) out.push_back(file.file_path);
  return out;
}

// The expected values include the added tenth, rounded down. "Hello. World, again\n" gives 3 for
// "Hello", 1 for ". ", 3 for "World", 1 for ", ", 2 for "again" and 1 for the line feed. That
// makes 11, and 11 / 10 adds 1 for 12. "Hello, world." stays at 3 + 1 + 2 = 6.
TEST(EstimateClaudeTokens, Examples) {
  struct Case {
    std::string text;
    std::int64_t tokens;
  };
  const Case cases[] = {
      {"12345", 2},
      {"", 0},
      {"a b c d e f g h i j", 11},
      {"x+y=z", 3},
      {"under_score", 4},
      {"Hello. World, again\n", 12},
      {"getUserName()", 4},
      {"Z\xC3\xBCrich", 3},
      {"Hello, world.", 6},
      {"\xD9\xA1\xD9\xA2\xD9\xA3", 2},  // Arabic-Indic digits: a number of 6 bytes
      {"abc\xE2\x80\x83" "def", 2},      // an em space separates
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 4},  // no case: special
      {"ab\xFF" "cd", 3},               // an invalid byte is a special character
  };
  for (const auto& c : cases) EXPECT_EQ(estimateClaudeTokens(c.text), c.tokens) << c.text;
}

// A twentieth of 512 bytes is 25.6, so 25 zero bytes stay below it and 26 pass it. In 19 bytes a
// single zero is enough, as a twentieth is 0.95. The empty file has no zeros and counts as text.
TEST(IsBinaryFile, ZeroByteShare) {
  TempTree t;
  auto write = [&](const std::string& name, std::size_t size, std::size_t zeros) {
    std::string s(size, 'a');
    for (std::size_t i = 0; i < zeros; ++i) s[i * 2] = '\0';
    std::ofstream(fs::path(t.path()) / name, std::ios::binary) << s;
  };
  write("25.txt", 512, 25);
  write("26.txt", 512, 26);
  write("19.txt", 19, 1);
  write("empty.txt", 0, 0);
  write("late.txt", 2048, 0);
  {
    std::string s(2048, 'a');
    s.replace(1000, 200, std::string(200, '\0'));  // zeros past the sample do not count
    std::ofstream(fs::path(t.path()) / "late.txt", std::ios::binary) << s;
  }
  t.Add("pipe", "|fifo");
  EXPECT_FALSE(isBinaryFile(t.path() + "/25.txt"));
  EXPECT_TRUE(isBinaryFile(t.path() + "/26.txt"));
  EXPECT_TRUE(isBinaryFile(t.path() + "/19.txt"));
  EXPECT_FALSE(isBinaryFile(t.path() + "/empty.txt"));
  EXPECT_FALSE(isBinaryFile(t.path() + "/late.txt"));
  EXPECT_TRUE(isBinaryFile(t.path() + "/missing"));
  EXPECT_TRUE(isBinaryFile(t.path() + "/pipe"));  // never opened, so never blocks
}

TEST(ReadLines, TrimsAndDropsComments) {
  TempTree t;
  // Trimming comes before the comment check, which is why the indented "#x" is dropped too. It
  // also takes off the carriage return of a CRLF ending and the Unicode spaces around "tmp", a
  // no-break space before and an em space after.
  t.Add("ok", "  *.log  \n\n# note\n\t build/\r\n   #x\n\xC2\xA0tmp\xE2\x80\x83\n");
  // The 65536 bytes of the second line are the shortest length refused, and the good line before
  // it does not save the file. The 65535 bytes of "almost" still pass, even without a final line
  // feed.
  t.Add("long", "a\n" + std::string(64 * 1024, 'x') + "\n");
  t.Add("almost", std::string(64 * 1024 - 1, 'x'));
  auto ok = readLines(t.path() + "/ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::string>{"*.log", "build/", "tmp"}));
  EXPECT_FALSE(readLines(t.path() + "/long").has_value());
  EXPECT_TRUE(readLines(t.path() + "/almost").has_value());
  EXPECT_FALSE(readLines(t.path() + "/missing").has_value());
}

TEST(ProcessPatterns, AnchorsBecomeGitignoreAnchors) {
  // The order of the patterns must be kept, because in gitignore rules a later pattern overrides
  // an earlier one.
  EXPECT_EQ(processPatterns({"./docs", "!./a.md", "*.go", "!b", "src/"}),
            (std::vector<std::string>{"/docs", "!/a.md", "*.go", "!b", "src/"}));
  EXPECT_TRUE(processPatterns({}).empty());
}

// One row of the scan table. Designated initializers must follow the order of declaration, so
// moving a field here breaks rows that set it. `levels` is used only for listings and `max_tokens`
// only for full scans.
struct ScanCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> tree;
  // An anchored include such as "./src" takes src with everything beneath it but not other/src,
  // while "*.txt" matches at every depth. Includes do not override ignore rules: src/a.o stays out
  // when the root ignores "*.o".
  PatternSettings patterns;
  bool listing = false;
  int max_files = 1000;
  std::int64_t max_tokens = 100000;
  std::vector<std::string> files;
  int file_count = -1;        // -1: not checked
  std::string error;          // empty: none
  int levels = 4;
};

// Expected files are in walk order, which compares names within a folder and not whole paths.
// Folder "a" sorts before "a-b.txt", so "a/z.txt" comes ahead of it although "-" is a lower byte
// than "/". Upper case sorts first, hence "B.txt" at the front.
const std::vector<ScanCase>& ScanCases() {
  // `file_count` can exceed the size of `files`. With a limit of 2, the third file is counted but
  // not listed. With a limit of 10 tokens, a.txt takes 6 and b.txt would bring the sum to 12, so
  // b.txt is counted and left out. Binary files are counted too. In the links row the four counted
  // entries are flink, link, pipe and real/f.txt, and only the two that read as text are listed.
  static const std::vector<ScanCase> cases = {
      {.name = "one text file",
       .tree = {{"a.txt", "Hello, world."}},
       .files = {"a.txt"},
       .file_count = 1},
      {.name = "byte order, folder before its contents",
       .tree = {{"a.txt", "x"}, {"B.txt", "x"}, {"a/z.txt", "x"}, {"a-b.txt", "x"}, {"a/y/q.txt", "x"}},
       .files = {"B.txt", "a/y/q.txt", "a/z.txt", "a-b.txt", "a.txt"}},
      {.name = "root veskarignore alone",
       .tree = {{".veskarignore", "*.log"}, {"a.log", "x"}, {"b.txt", "x"}, {"sub/c.log", "x"}, {"build/d.txt", "x"}},
       .files = {"b.txt", "build/d.txt"}},
      {.name = "root ignore file plus exclude pattern",
       .tree = {{".veskarignore", "*.log"}, {"a.log", "x"}, {"b.txt", "x"}, {"build/d.txt", "x"}, {"build.txt", "x"}},
       .patterns = {.exclude_patterns = {"build/"}},
       .files = {"b.txt", "build.txt"}},
      {.name = "exclude patterns without an ignore file",
       .tree = {{"a.log", "x"}, {"b.txt", "x"}},
       .patterns = {.exclude_patterns = {"*.log"}},
       .files = {"b.txt"}},
      {.name = "at the root the tolvar ignore file wins, below the veskar one",
       .tree = {{".tolvar_ignore", "*.a"}, {".veskarignore", "*.b"}, {"x.a", "x"}, {"x.b", "x"},
                {"sub/.tolvar_ignore", "*.c"}, {"sub/.veskarignore", "*.d"}, {"sub/y.c", "x"}, {"sub/y.d", "x"}},
       .files = {"sub/y.c", "x.b"}},
      {.name = "folder rules reach only their own subtree",
       .tree = {{"src/.tolvar_ignore", "*.tmp\n/top.txt"}, {"src/a.tmp", "x"}, {"src/sub/c.tmp", "x"},
                {"src/top.txt", "x"}, {"src/sub/top.txt", "x"}, {"src2/b.tmp", "x"}, {"d.tmp", "x"}},
       .files = {"d.tmp", "src/sub/top.txt", "src2/b.tmp"}},
      {.name = "ignored folder is not entered",
       .tree = {{".tolvar_ignore", "node_modules/"}, {"node_modules/x/y.js", "x"}, {"a.js", "x"}},
       .files = {"a.js"},
       .file_count = 1},
      {.name = "anchored includes with a negation",
       .tree = {{"README.md", "x"}, {"CHANGELOG.md", "x"}, {"docs/guide.md", "x"}, {"notes.txt", "x"}},
       .patterns = {.include_patterns = {"./*.md", "!./CHANGELOG.md"}},
       .files = {"README.md"}},
      {.name = "anchored include of a folder takes its whole subtree",
       .tree = {{"src/a.c", "x"}, {"src/lib/b.c", "x"}, {"other/src/c.c", "x"}, {"top.c", "x"}},
       .patterns = {.include_patterns = {"./src"}},
       .files = {"src/a.c", "src/lib/b.c"}},
      {.name = "anchored include still honours ignore rules",
       .tree = {{".tolvar_ignore", "*.o"}, {"src/a.c", "x"}, {"src/a.o", "x"}},
       .patterns = {.include_patterns = {"./src"}},
       .files = {"src/a.c"}},
      {.name = "unanchored include at every depth",
       .tree = {{"a.txt", "x"}, {"d/b.txt", "x"}, {"d/e/c.txt", "x"}, {"d/x.md", "x"}},
       .patterns = {.include_patterns = {"*.txt"}},
       .files = {"a.txt", "d/b.txt", "d/e/c.txt"}},
      {.name = "include negation",
       .tree = {{"a.txt", "x"}, {"b.txt", "x"}},
       .patterns = {.include_patterns = {"*.txt", "!b.txt"}},
       .files = {"a.txt"}},
      {.name = "anchored exclude leaves deeper namesakes",
       .tree = {{"docs/a.md", "x"}, {"src/docs/b.md", "x"}},
       .patterns = {.exclude_patterns = {"./docs"}},
       .files = {"src/docs/b.md"}},
      {.name = "unanchored exclude at every depth",
       .tree = {{"docs/a.md", "x"}, {"src/docs/b.md", "x"}, {"src/c.md", "x"}},
       .patterns = {.exclude_patterns = {"docs"}},
       .files = {"src/c.md"}},
      {.name = "ignore files are never collected, a folder of that name is entered",
       .tree = {{".tolvar_ignore", ""}, {".veskarignore/x.txt", "x"}},
       .files = {".veskarignore/x.txt"},
       .file_count = 1},
      {.name = "file limit",
       .tree = {{"a.txt", "x"}, {"b.txt", "x"}, {"c.txt", "x"}},
       .max_files = 2,
       .files = {"a.txt", "b.txt"},
       .file_count = 3,
       .error = "partial results: too many files in project (over 2), stopping scan"},
      {.name = "token limit keeps the tokens of the file that broke it",
       .tree = {{"a.txt", "Hello, world."}, {"b.txt", "Hello, world."}, {"c.txt", "x"}},
       .max_tokens = 10,
       .files = {"a.txt"},
       .file_count = 2,
       .error = "partial results: token count exceeded limit (over 10), stopping scan"},
      {.name = "binary files count but are not collected",
       .tree = {{"bin", "<bin>"}, {"t.txt", "x"}},
       .files = {"t.txt"},
       .file_count = 2},
      {.name = "links are not followed, pipes do not block",
       .tree = {{"real/f.txt", "x"}, {"link", "->real"}, {"pipe", "|fifo"}, {"flink", "->real/f.txt"}},
       .files = {"flink", "real/f.txt"},
       .file_count = 4},
      {.name = "listing: file limit is no error",
       .tree = {{"a.txt", "x"}, {"b.txt", "x"}, {"c.txt", "x"}},
       .listing = true,
       .max_files = 2,
       .files = {"a.txt", "b.txt"},
       .file_count = 3},
      {.name = "listing: depth",
       .tree = {{"a/b/c/d.txt", "x"}, {"a/b/c/d/e.txt", "x"}, {"z.txt", "x"}},
       .listing = true,
       .files = {"a/b/c/d.txt", "z.txt"}},
      {.name = "listing: two levels",
       .tree = {{"a/b/c.txt", "x"}, {"a/b.txt", "x"}, {"z.txt", "x"}},
       .listing = true,
       .files = {"a/b.txt", "z.txt"},
       .levels = 2},
      {.name = "listing: binary counts towards the limit but is not listed",
       .tree = {{"a.bin", "<bin>"}, {"b.txt", "x"}, {"c.txt", "x"}},
       .listing = true,
       .max_files = 2,
       .files = {"b.txt"},
       .file_count = 3},
      {.name = "listing: only the root's ignore file",
       .tree = {{".veskarignore", "*.log"}, {"a.log", "x"}, {"sub/.tolvar_ignore", "*.txt"}, {"sub/a.txt", "x"}},
       .listing = true,
       .files = {"sub/a.txt"}},
      {.name = "listing: anchored include of a folder",
       .tree = {{"src/a.c", "x"}, {"src/lib/b.c", "x"}, {"README.md", "x"}, {"CHANGELOG.md", "x"}, {"docs/x.md", "x"}},
       .patterns = {.include_patterns = {"./src", "./*.md", "!./CHANGELOG.md"}},
       .listing = true,
       .files = {"README.md", "src/a.c", "src/lib/b.c"}},
      {.name = "listing: unanchored include enters other folders",
       .tree = {{"a.txt", "x"}, {"d/b.txt", "x"}, {"d/x.md", "x"}},
       .patterns = {.include_patterns = {"*.txt"}},
       .listing = true,
       .files = {"a.txt", "d/b.txt"}},
  };
  return cases;
}

TEST(Scan, Cases) {
  for (const auto& c : ScanCases()) {
    SCOPED_TRACE(c.name);
    TempTree t;
    for (const auto& [rel, content] : c.tree) t.Add(rel, content);
    ScanResult r = c.listing ? CollectCompactListingWithLimits(t.path(), &c.patterns, c.levels, c.max_files, 1000000)
                             : CollectProjectFolderInfoWithLimits(t.path(), &c.patterns, c.max_files, c.max_tokens);
    // The checks below dereference the folder, so a missing one has to end the test here, and
    // later rows then do not run. Rows that expect an error need a folder as well, because a limit
    // hands back the partial result.
    ASSERT_TRUE(r.folder.has_value()) << (r.error ? r.error->message() : "");
    EXPECT_EQ(Paths(*r.folder), c.files);
    EXPECT_EQ(r.folder->path, t.path());
    EXPECT_TRUE(r.folder->include_in_context);
    if (c.file_count >= 0) {
      EXPECT_EQ(r.folder->file_count, c.file_count);
    }
    EXPECT_EQ(r.error ? r.error->message() : "", c.error);
    if (c.listing) {
      EXPECT_EQ(r.folder->total_tokens, 0);
      for (const auto& f : r.folder->files) EXPECT_EQ(f.num_tokens, 0);
    }
  }
}

// Large listings test files on several threads; the order must not change.
TEST(Scan, LargeListingKeepsWalkOrder) {
  TempTree t;
  std::vector<std::string> want;
  for (int d = 0; d < 30; ++d) {
    // Two digits make byte order equal to number order; with plain numbers "d10/" would come
    // before "d2/". "a.txt", "m/" and "z.txt" are in byte order too, so `want` fills in the order
    // the walk must report.
    std::string dir = "d" + std::to_string(d / 10) + std::to_string(d % 10) + "/";
    for (const char* name : {"a.txt", "m/", "z.txt"}) {
      if (std::string(name) == "m/") {
        for (int f = 0; f < 25; ++f) {
          std::string rel = dir + "m/f" + std::to_string(f / 10) + std::to_string(f % 10);
          bool binary = (d + f) % 7 == 0;
          t.Add(rel, binary ? "<bin>" : "text");
          if (!binary) want.push_back(rel);
        }
      } else {
        t.Add(dir + name, "text");
        want.push_back(dir + name);
      }
    }
  }
  auto r = CollectCompactListingWithLimits(t.path(), nullptr, 4, 100000, 0);
  ASSERT_TRUE(r.folder && !r.error);
  EXPECT_EQ(Paths(*r.folder), want);
  // Each of the 30 folders holds 25 files in m plus a.txt and z.txt, 810 in all, binary ones
  // included.
  EXPECT_EQ(r.folder->file_count, 30 * 27);
  auto limited = CollectCompactListingWithLimits(t.path(), nullptr, 4, 600, 0);
  ASSERT_TRUE(limited.folder && !limited.error);
  EXPECT_EQ(limited.folder->file_count, 601);
  // Binary files use up the limit without being listed, so the listing is shorter than 600 and the
  // length of the prefix is taken from the result. The count above is 601 because the file that
  // breaks the limit is counted as well.
  std::vector<std::string> prefix(want.begin(), want.begin() + static_cast<long>(limited.folder->files.size()));
  EXPECT_EQ(Paths(*limited.folder), prefix);
}

TEST(Scan, TokensAndJson) {
  TempTree t;
  t.Add("a.txt", "Hello, world.");
  t.Add("b/c.txt", "12345");
  auto r = CollectProjectFolderInfoWithLimits(t.path(), nullptr, 10, 100);
  ASSERT_TRUE(r.folder && !r.error);
  // The tenth is worked out per file and rounded down there: 6 for a.txt and 2 for b/c.txt give 8,
  // with nothing added to the sum.
  EXPECT_EQ(r.folder->total_tokens, 8);
  EXPECT_EQ(DumpJson(ToJson(*r.folder)),
            R"({"path":")" + t.path() +
                R"(","include_in_context":true,"files":[{"file_path":"a.txt","num_tokens":6},)"
                R"({"file_path":"b/c.txt","num_tokens":2}],"total_tokens":8,"file_count":2})");
  auto est = EstimateFileTokens(t.path() + "/a.txt");
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(*est, 6);
  EXPECT_FALSE(EstimateFileTokens(t.path() + "/nope").has_value());
}

TEST(Scan, OpeningErrors) {
  TempTree t;
  t.Add("f.txt", "x");
  for (bool listing : {false, true}) {
    auto missing = listing ? CollectCompactListingWithLimits(t.path() + "/nope", nullptr, 4, 10, 10)
                           : CollectProjectFolderInfoWithLimits(t.path() + "/nope", nullptr, 10, 10);
    EXPECT_FALSE(missing.folder.has_value());
    ASSERT_TRUE(missing.error.has_value());
    EXPECT_EQ(missing.error->message(), "error accessing folder " + t.path() + "/nope: stat " + t.path() +
                                            "/nope: no such file or directory");
    auto file = listing ? CollectCompactListingWithLimits(t.path() + "/f.txt", nullptr, 4, 10, 10)
                        : CollectProjectFolderInfoWithLimits(t.path() + "/f.txt", nullptr, 10, 10);
    EXPECT_FALSE(file.folder.has_value());
    ASSERT_TRUE(file.error.has_value());
    EXPECT_EQ(file.error->message(), t.path() + "/f.txt is not a directory");
  }
}

TEST(Scan, UnreadableFolderEndsTheWalk) {
  // The superuser can read a folder whatever its mode, so the walk would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempTree t;
  t.Add("a.txt", "x");
  t.Add("b/c.txt", "x");
  t.Add("z.txt", "x");
  ::chmod((t.path() + "/b").c_str(), 0);
  // Both scans run while b has mode 0, and the mode is put back before the first assertion. An
  // ASSERT that returned earlier would leave b closed, and ~TempTree could not remove its
  // contents.
  auto full = CollectProjectFolderInfoWithLimits(t.path(), nullptr, 10, 100);
  auto listing = CollectCompactListingWithLimits(t.path(), nullptr, 4, 10, 100);
  ::chmod((t.path() + "/b").c_str(), 0755);
  // The walk takes a.txt, fails on b and does not get to z.txt. The full scan keeps what it had
  // and reports the error beside it, while the listing hands back no folder at all.
  ASSERT_TRUE(full.folder && full.error);
  EXPECT_EQ(Paths(*full.folder), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(full.error->message().starts_with("partial results: open "));
  EXPECT_FALSE(listing.folder.has_value());
  EXPECT_TRUE(listing.error.has_value());
}

}  // namespace
}  // namespace tolvar::folderproc
