/*
 * Checks the compiled rules against git itself. The fixture builds one tree in a temporary folder
 * for the whole suite; each case then writes its lines to .gitignore there, asks git which paths
 * are ignored and compares that set with the one computed through Rules. This needs git and a
 * POSIX shell on the machine. A separate table test pins down MatchFileName without touching the
 * disk.
 */
#include "platform/gitignore/gitignore.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gitignore/wildmatch.h"

namespace tolvar::gitignore {
namespace {

namespace fs = std::filesystem;

// Folders (ending in "/") and files of the tree every rule set is run on.
const std::vector<std::string> kTree = {
    "a/", "a/b/", "a/b/c/", "a/b/c/d.txt", "a/x.log", "a/keep.log", "a.log", "x.LOG",
    "build/", "build/out.o", "src/", "src/main.c", "src/build/", "src/build/gen.c",
    "src/docs/", "src/docs/api.md", "docs/", "docs/readme.md", "deep/", "deep/x/", "deep/x/y/",
    "deep/x/y/z/", "deep/x/y/z/leaf.txt", "deep/z/", "deep/z/top.txt", "foo/", "foo/bar/",
    "foo/bar/baz", "foo/baz", "foobar", "fooz/", "fooz/bar", "#hash", "!bang", "sp ace/",
    "sp ace/f", "[br]/", "[br]/f", "abc", "abd", "a1", "a9x", "trail ", "notes.md", "CHANGELOG.md",
    "star*", "q?", "e\\x",
};

// The name appears in the trace of a failure; the lines become the complete .gitignore of the
// case.
struct RuleCase {
  const char* name;
  std::vector<std::string> lines;
};

// Backslashes are doubled for C++: "\\#hash" reaches both matchers as \#hash. The order of lines
// inside a case matters, as the two negation cases with swapped lines show.
const std::vector<RuleCase> kCases = {
    {"suffix", {"*.log"}},
    {"negation wins when last", {"*.log", "!keep.log"}},
    {"earlier negation loses", {"!keep.log", "*.log"}},
    {"negated child of ignored folder", {"a/", "!a/keep.log"}},
    {"folder only", {"build/"}},
    {"anchored at top", {"/build"}},
    {"anchored folder only", {"/build/"}},
    {"inner slash anchors", {"a/b"}},
    {"inner slash folder only", {"a/b/"}},
    {"leading double star", {"**/z"}},
    {"middle double star", {"a/**/d.txt"}},
    {"middle double star zero folders", {"foo/**/baz"}},
    {"trailing double star", {"deep/**"}},
    {"double star then wildcard", {"**/z/*.txt"}},
    {"double star not at boundary", {"de**/leaf.txt", "foo**"}},
    {"single star in path", {"deep/*/y"}},
    {"star does not cross folders", {"deep/*.txt"}},
    {"question mark", {"?bc", "q\\?"}},
    {"class", {"ab[cd]", "a[0-9]"}},
    {"negated class", {"ab[!c]", "a[^0-9]x"}},
    {"posix class", {"a[[:digit:]]", "[[:upper:]]*"}},
    {"escapes", {"\\#hash", "\\!bang", "\\[br\\]", "star\\*", "e\\\\x"}},
    {"comment and blank", {"#hash", "", "   ", "abc"}},
    {"trailing blanks", {"abd   ", "trail\\ "}},
    {"blank inside", {"sp ace"}},
    {"case counts", {"x.log", "*.Md"}},
    {"whitelist", {"*", "!*/", "!*.md"}},
    {"name at any depth", {"docs", "!src/docs"}},
    {"prefix then wildcard", {"foo*/bar", "src/ma*"}},
    {"malformed class", {"ab[", "a[[:nope:]]"}},
    {"bare star", {"*"}},
    {"literal with slash", {"src/main.c", "/a.log"}},
};

// Entries must not be empty, since back() needs a character.
bool IsDir(const std::string& entry) { return entry.back() == '/'; }
std::string PathOf(const std::string& entry) { return IsDir(entry) ? entry.substr(0, entry.size() - 1) : entry; }

// What a walk that skips ignored folders ends up leaving out.
bool Ignored(const Rules& rules, const std::string& path, bool is_dir) {
  // Tests each parent as a folder, from the top down, because Match looks at the given path alone.
  // For "a/b/c" these are "a" and "a/b". Once a parent is ignored, a negation for something below
  // it has no effect, which is what the case "a/" with "!a/keep.log" relies on.
  for (std::size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
    if (rules.Match(std::string_view(path).substr(0, i), true)) return true;
  }
  return rules.Match(path, is_dir);
}

// The tree and the repository are shared by the suite, so a test may rewrite .gitignore but has to
// leave the listed entries alone.
class GitOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time in separate folders.
    root_ = new fs::path(fs::temp_directory_path() / ("gitignore-oracle-" + std::to_string(::getpid())));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(*root_);
    fs::create_directories(*root_);
    // An ofstream creates no folders, so kTree has to list a folder before the files in it.
    for (const auto& e : kTree) {
      if (IsDir(e)) {
        fs::create_directories(*root_ / PathOf(e));
      } else {
        std::ofstream(*root_ / e) << "x";
      }
    }
    std::ofstream list(*root_ / ".paths", std::ios::binary);
    // Each path ends in a zero byte, as -z expects, so blanks, backslashes and brackets pass
    // through unquoted. Folders are written without their slash; git finds out from the tree on
    // disk what they are.
    for (const auto& e : kTree) list << PathOf(e) << '\0';
    ASSERT_EQ(Run("git init -q ."), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }
  static int Run(const std::string& cmd) {
    // Skipping the system configuration and pointing HOME at the test folder keep the machine's
    // own git settings out of the result.
    std::string full = "cd '" + root_->string() + "' && GIT_CONFIG_NOSYSTEM=1 HOME=. " + cmd + " >/dev/null 2>&1";
    return std::system(full.c_str());
  }
  static std::set<std::string> GitIgnored(const std::vector<std::string>& lines) {
    {
      // The inner block closes the stream, so the lines are on disk before git reads them.
      std::ofstream gi(*root_ / ".gitignore", std::ios::binary);
      for (const auto& l : lines) gi << l << '\n';
    }
    // With --no-index the answer depends on the patterns and not on what is tracked.
    std::string cmd = "cd '" + root_->string() +
                      "' && GIT_CONFIG_NOSYSTEM=1 HOME=. git -c core.excludesFile=/dev/null "
                      "check-ignore --no-index --stdin -z < .paths";
    std::set<std::string> out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    std::string cur;
    // The int is needed to tell EOF from a byte with the value 0xFF.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
      if (c == '\0') {
        // With -z a zero byte closes each path in the output too.
        out.insert(cur);
        cur.clear();
      } else {
        cur.push_back(static_cast<char>(c));
      }
    }
    ::pclose(pipe);
    return out;
  }
  // Created in SetUpTestSuite and deleted in TearDownTestSuite.
  static fs::path* root_;
};
fs::path* GitOracle::root_ = nullptr;

TEST_F(GitOracle, MatchesGitCheckIgnore) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto expected = GitIgnored(c.lines);
    Rules rules = Rules::Compile(c.lines);
    std::set<std::string> got;
    // Sets make the comparison independent of the order in which either side reports paths.
    for (const auto& e : kTree) {
      if (Ignored(rules, PathOf(e), IsDir(e))) got.insert(PathOf(e));
    }
    EXPECT_EQ(got, expected);
  }
}

// A malformed class matches nothing, not even its own text, as "[" and "a[b" show. "*" accepts the
// empty name, and in "[]]" the first "]" is a member of the class.
TEST(MatchFileName, ShellRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.md", "README.md", true},     {"*.md", "README.mdx", false}, {"CHANGELOG.md", "CHANGELOG.md", true},
      {"?.txt", "a.txt", true},        {"?.txt", "ab.txt", false},    {"[a-c]*", "beta", true},
      {"[!a-c]*", "beta", false},      {"[^a-c]*", "delta", true},    {"\\*", "*", true},
      {"\\*", "x", false},             {"src", "src", true},          {"[", "[", false},
      {"a[b", "a[b", false},           {"*", "", true},               {"", "", true},
      {"**", "anything", true},        {"*x*", "axb", true},          {"[]]", "]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchFileName(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace tolvar::gitignore
