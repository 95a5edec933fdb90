/*
 * Checks the logger's rotation and start against real files in temporary folders. The rotation
 * test calls RotateLogIfNeeded directly on files just below, at and just above the limit. The
 * start test runs InitializeLogging, TLOG and CloseLogging in turn and reads the log back between
 * stages. The logger is one object for the whole process, so each stage there builds on the state
 * the stage before left.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logger/logger.h"

namespace tolvar::logger {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "logger_test-XXXXXX").string();
    // mkdtemp writes the unique name into the buffer it is given and returns that buffer, so path_
    // has to copy it before tmpl goes out of scope.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteText(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the caller goes on.
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadText(p));
  // getline drops the newline and yields no extra entry after a final one, so the count equals the
  // lines written.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A sparse file of exactly `size` bytes.
void MakeSized(const fs::path& p, std::uintmax_t size) {
  // resize_file needs an existing file, hence the empty one first.
  WriteText(p, "");
  fs::resize_file(p, size);
}

TEST(RotationTest, ShiftsOlderFilesOnceTheLimitIsReached) {
  struct Case {
    std::uintmax_t size;
    std::vector<std::string> older;  // contents of .1, .2, .3 before; "" = absent
    bool rotated;
    std::vector<std::string> after;  // contents of .2, .3 after a rotation
  };
  // The limit is 10 * 1024 * 1024 = 10'485'760, and reaching it is enough to rotate. In the last
  // case .1 is absent: "two" moves from .2 to .3, and .2 stays empty because nothing moves up into
  // it.
  const std::vector<Case> cases = {
      {10'485'759, {"one", "two", "three"}, false, {}},
      {10'485'760, {}, true, {"", ""}},
      {10'485'760, {"one"}, true, {"one", ""}},
      {10'485'760, {"one", "two", "three"}, true, {"one", "two"}},
      {10'485'761, {"", "two"}, true, {"", "two"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path log = tmp.path() / "application.log";
    MakeSized(log, c.size);
    for (size_t i = 0; i < c.older.size(); ++i) {
      if (!c.older[i].empty()) WriteText(log.string() + "." + std::to_string(i + 1), c.older[i]);
    }
    ASSERT_TRUE(RotateLogIfNeeded(log));
    const std::string one = log.string() + ".1";
    if (!c.rotated) {
      EXPECT_EQ(fs::file_size(log), c.size);
      // The one case below the limit starts with "one" in .1, which must still be there.
      EXPECT_EQ(ReadText(one), "one");
      continue;
    }
    EXPECT_FALSE(fs::exists(log)) << c.size;
    EXPECT_EQ(fs::file_size(one), c.size);
    for (size_t i = 0; i < 2; ++i) {
      // Index 0 stands for .2 and index 1 for .3.
      fs::path p = log.string() + "." + std::to_string(i + 2);
      if (c.after[i].empty()) {
        EXPECT_FALSE(fs::exists(p)) << p;
      } else {
        EXPECT_EQ(ReadText(p), c.after[i]) << p;
      }
    }
    // The old .3 is deleted rather than moved on, so a fourth file must not appear.
    EXPECT_FALSE(fs::exists(log.string() + ".4"));
  }
  TempDir tmp;
  EXPECT_TRUE(RotateLogIfNeeded(tmp.path() / "missing.log"));
}

TEST(InitializeLoggingTest, FirstLineWithoutSourceThenWithSource) {
  TempDir tmp;
  const fs::path base = tmp.path() / "data";
  const fs::path log = base / "logs/application.log";
  // A full log from an earlier run is rotated at start.
  fs::create_directories(log.parent_path());
  MakeSized(log, kRotateSize);

  ASSERT_TRUE(InitializeLogging(log));
  TLOG("Test: value {}", 42);
  TLOG("ends with newline\n");
  auto lines = Lines(log);
  // The start message and two calls. The third text brings its own newline and gets no second one.
  ASSERT_EQ(lines.size(), 3u);
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(stamp + R"(\[PROD\] Logging initialized - output to file only)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(logger_test\.cpp:\d+: Test: value 42)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + R"(logger_test\.cpp:\d+: ends with newline)")));
  EXPECT_EQ(fs::file_size(log.string() + ".1"), kRotateSize);

  // A second start appends; lines after closing are lost.
  ASSERT_TRUE(InitializeLogging(log));
  CloseLogging();
  TLOG("lost");
  // The fourth line is the second start's message; "lost" found no open file.
  lines = Lines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[3], ::testing::HasSubstr("[PROD] Logging initialized"));

  // No path, or a log folder that cannot be made, fails the start.
  auto st = InitializeLogging(Fail("mkdir /nowhere: permission denied"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get log file path: mkdir /nowhere: permission denied");
  // A plain file where a folder is needed makes creating the log folder fail whatever rights the
  // test runs with.
  WriteText(tmp.path() / "file", "");
  st = InitializeLogging(tmp.path() / "file" / "logs" / "application.log");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to create log directory: "));
}

}  // namespace
}  // namespace tolvar::logger
