/*
 * Pins the exact text of Context::BuildContext, its order, padding and cut-offs, against real
 * files in a scratch folder. The fixture fills ctx_.folders in memory and writes no context.yaml,
 * since the build takes the folder list from the record but instructions and memories from disk.
 * Budget tests spend most or all of the 100000 tokens on one large instruction, with sizes worked
 * out to land just on or just past a limit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/context/context.h"

namespace tolvar::context {
namespace {

namespace fs = std::filesystem;

class BuildContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // Process id and counter keep concurrent runs and the tests of one run apart; remove_all then
    // clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("builder-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "ctx");
    ctx_.path = (root_ / "ctx").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before a build reads it.
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  void Folder(const std::string& rel, int mode, bool hidden = false) {
    fs::create_directories(root_ / rel);
    // 12345 is a stored estimate that the build ignores, as it takes token counts from its own
    // scan. The values follow the field order of ContextFolder.
    ctx_.folders.push_back({P(rel), mode, {}, 12345, hidden, 0});
  }
  // An instruction that leaves exactly `budget` tokens to the rest.
  void LeaveBudget(std::int64_t budget) {
    // For a budget of 10 this writes 4 * 99990 = 399960 bytes, which cost 99990 tokens.
    Write("ctx/instructions/ins-0.md", std::string(static_cast<std::size_t>(4 * (100000 - budget)), 'x'));
  }
  std::string Build() {
    auto text = ctx_.BuildContext();
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(text.has_value()) << text.error().message();
    return text.value_or("<error>");
  }

  fs::path root_;
  Context ctx_;
};

constexpr const char* kFilesHead =
    "<files>\n<usage_instructions>\nThe following files are directly included in the context. Their full contents "
    "are available for you to reference. These are considered the most important files for understanding the "
    "project context.\n</usage_instructions>\n";
constexpr const char* kListingsHead =
    "<file_listings>\n<usage_instructions>\nFiles below are available in this project. Use filesystem_read_file "
    "tool to read files, filesystem_list_directory for detailed folder contents.\n</usage_instructions>\n";

void SetDate(const std::string& path, int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Noon, with mktime deciding on daylight saving, so an hour's shift cannot move the local date
  // that the listing prints.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // Access time first, modification time second; the listing shows the second.
  timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(BuildContextTest, Golden) {
  Write("ctx/instructions/ins-1.md", "Use British spelling.");
  Write("ctx/instructions/ins-2.md", "Cite sources.\n");
  Write("ctx/memories/mem-1.md", "The user is called Ada.");
  Folder("always", kAlwaysInclude);
  ctx_.folders.back().path += "/";  // the source lines carry the cleaned path
  Write("always/a.txt", "Hello, world.");
  Write("always/sub/b.md", "12345");
  // Zero bytes only; the scan leaves this file out, so the expected text has no entry for it.
  Write("always/bin.dat", std::string(64, '\0'));
  Folder("hidden", kAlwaysInclude, true);
  Write("hidden/h.txt", "hidden text");
  Folder("skipped", kDoNotInclude);
  Write("skipped/s.txt", "skipped text");
  Folder("listed", kLoadAsRequired);
  ctx_.folders.back().path += "/";  // the folder line carries the path as stored
  // One name exactly as wide as the column and one a byte over it: the first stays whole, the
  // second becomes 57 letters and three dots.
  const std::string name60 = std::string(56, 'p') + ".txt";
  const std::string name61 = std::string(57, 'q') + ".txt";
  Write("listed/z.txt", "abc");
  Write("listed/dir/\xC3\xA9.txt", "e");
  Write("listed/" + name60, "");
  Write("listed/" + name61, "");
  Write("listed/big.txt", std::string(512, 'a'));
  fs::resize_file(root_ / "listed/big.txt", 123456789);  // sparse: nine digits of size
  // Dates are set last, since writing or resizing a file moves its modification time.
  for (const char* f : {"z.txt", "dir/\xC3\xA9.txt", "big.txt"}) SetDate(P("listed/") + f, 2024, 3, 5);
  SetDate(P("listed/") + name60, 1999, 12, 31);
  SetDate(P("listed/") + name61, 2001, 1, 2);

  // The content of ins-2 ends in a newline and the builder adds another, hence the blank line
  // before its closing tag.
  std::string want = "<context>\n<instructions>\n<instruction id=\"ins-1\">\nUse British spelling.\n</instruction>\n"
                     "<instruction id=\"ins-2\">\nCite sources.\n\n</instruction>\n</instructions>\n\n"
                     "<memories>\n<memory id=\"mem-1\">\nThe user is called Ada.\n</memory>\n</memories>\n\n";
  want += kFilesHead;
  want += "<file>\n<source>" + P("always/a.txt") + "</source>\n<file_contents>\nHello, world.\n</file_contents>\n</file>\n";
  want += "<file>\n<source>" + P("always/sub/b.md") + "</source>\n<file_contents>\n12345\n</file_contents>\n</file>\n";
  want += "</files>\n\n";
  want += kListingsHead;
  want += "<folder path=\"" + P("listed") + "/\">\n";
  // 7 characters and 53 spaces fill the 60 columns. Nine digits overflow the 8-wide size field and
  // push the date one column to the right.
  want += "big.txt" + std::string(53, ' ') + " 123456789  2024-03-05\n";
  want += "dir/\xC3\xA9.txt" + std::string(51, ' ') + "        1  2024-03-05\n";
  want += name60 + "        0  1999-12-31\n";
  want += std::string(57, 'q') + "...        0  2001-01-02\n";
  want += "z.txt" + std::string(55, ' ') + "        3  2024-03-05\n";
  want += "</folder>\n</file_listings>\n</context>";
  EXPECT_EQ(Build(), want);
}

TEST_F(BuildContextTest, EmptyAndMemoryOnly) {
  Folder("skipped", kDoNotInclude);
  Write("skipped/a.txt", "text");
  Folder("hidden", kLoadAsRequired, true);
  Write("hidden/a.txt", "text");
  EXPECT_EQ(Build(), "");
  Write("ctx/memories/mem-a.md", "note");
  EXPECT_EQ(Build(), "<context>\n<memories>\n<memory id=\"mem-a\">\nnote\n</memory>\n</memories>\n\n</context>");
}

TEST_F(BuildContextTest, InstructionTooLargeEndsTheSection) {
  // 400004 / 4 = 100001 tokens, one over the budget. ins-b would cost 1, but the section has
  // already ended.
  Write("ctx/instructions/ins-a.md", std::string(400004, 'x'));
  Write("ctx/instructions/ins-b.md", "small");
  EXPECT_EQ(Build(), "<context>\n<instructions>\n</instructions>\n\n</context>");
}

TEST_F(BuildContextTest, SpentInstructionsLeaveMemoriesOnlyFreeOnes) {
  // Exactly 100000 tokens, which just fits and leaves 0. Then "abc" costs 3 / 4 = 0 and goes in,
  // "abcd" costs 1 and ends the section, and "x", though free, is not reached.
  Write("ctx/instructions/ins-a.md", std::string(400000, 'x'));
  Write("ctx/memories/mem-a.md", "abc");
  Write("ctx/memories/mem-b.md", "abcd");
  Write("ctx/memories/mem-c.md", "x");
  std::string text = Build();
  EXPECT_NE(text.find("<memories>\n<memory id=\"mem-a\">\nabc\n</memory>\n</memories>\n\n</context>"), std::string::npos);
  EXPECT_EQ(text.find("mem-c"), std::string::npos);
}

TEST_F(BuildContextTest, FullFileThatDoesNotFitSkipsOnlyItsFolder) {
  LeaveBudget(10);
  // Folders are taken in the order added: a stops with nothing spent, so b still has all 10
  // tokens.
  Folder("a", kAlwaysInclude);
  Write("a/a.txt", "a b c d e f g h i j");  // 11 tokens
  Write("a/b.txt", "12345");                // would fit, but its folder has stopped
  Folder("b", kAlwaysInclude);
  Write("b/c.txt", "Hello, world.");  // 6 tokens
  std::string text = Build();
  EXPECT_NE(text.find("<source>" + P("b/c.txt") + "</source>"), std::string::npos);
  EXPECT_EQ(text.find("<source>" + P("a/")), std::string::npos);
}

TEST_F(BuildContextTest, FoldersOverTheScanLimitsContributeNothing) {
  Folder("big", kAlwaysInclude);
  std::string words;
  // At four bytes a token these 182000 bytes would be 45500 tokens; the scan limit applies to the
  // scanner's count instead.
  for (int i = 0; i < 91000; ++i) words += "a ";
  Write("big/many.txt", words);  // 100100 tokens
  Folder("empty", kAlwaysInclude);
  Write("empty/zero.txt", "");
  ::testing::internal::CaptureStdout();
  std::string text = Build();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The scan of big fails and zero.txt brings no tokens, so the section has spent 0 and its usage
  // text is dropped as well.
  EXPECT_EQ(text, "") << "a section that spent nothing is left out";
  EXPECT_EQ(out, "Error processing folder " + P("big") +
                     ": partial results: token count exceeded limit (over 100000), stopping scan\n");
}

TEST_F(BuildContextTest, ListingCutOffs) {
  Folder("l1", kLoadAsRequired);
  Write("l1/f.txt", "x");
  Folder("l2", kLoadAsRequired);
  Write("l2/f.txt", "x");
  Folder("l3", kLoadAsRequired);
  Write("l3/f.txt", "x");
  // Must stay in step with the opening line and TextCost of the builder, or the budget below is
  // off.
  auto open_cost = [&](int i) {
    return static_cast<std::int64_t>(("<folder path=\"" + ctx_.folders[static_cast<std::size_t>(i)].path + "\">\n").size() / 4);
  };
  // After l1 is opened, the cost of l2's opening line is what remains. At 20 or more, the file
  // line of l1 would fit into it.
  ASSERT_LT(open_cost(1), 20) << "a file line costs 20; the folder paths must be shorter";
  // Room for two opening lines and no file line.
  LeaveBudget(open_cost(0) + open_cost(1));
  // l1 and l2 are opened and closed without a file; that leaves 0 tokens, so l3 is not opened at
  // all.
  std::string want = std::string("</instructions>\n\n") + kListingsHead + "<folder path=\"" + P("l1") +
                     "\">\n</folder>\n<folder path=\"" + P("l2") + "\">\n</folder>\n</file_listings>\n</context>";
  std::string text = Build();
  // Only the tail is compared, as the large instruction stands before it.
  EXPECT_TRUE(text.ends_with(want)) << text.substr(text.size() > 600 ? text.size() - 600 : 0);
}

TEST_F(BuildContextTest, UnreadableInstructionsFailTheBuild) {
  // A regular file in the folder's place makes opendir fail with ENOTDIR; only a missing folder
  // reads as an empty list.
  Write("ctx/instructions", "not a folder");
  auto text = ctx_.BuildContext();
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().message().starts_with(
      "failed to format instructions: failed to load instructions: failed to read instructions directory: "))
      << text.error().message();
  // With the instructions folder missing, the first step succeeds with nothing and the build gets
  // as far as the memories.
  fs::remove(root_ / "ctx/instructions");
  Write("ctx/memories", "not a folder");
  EXPECT_TRUE(ctx_.BuildContext().error().message().starts_with(
      "failed to format memories: failed to load memories: failed to read memories directory: "));
}

}  // namespace
}  // namespace tolvar::context
