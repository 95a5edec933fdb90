#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logger/logger.h"
#include "pkg/utils/redact.h"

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

TEST(BodyTest, CutWithANoteOfWhatWasLeftOut) {
  ForgetKnownSecretsForTesting();
  const std::string secret = "sk-ant-api03-body-test-secret";
  AddKnownSecret(secret);
  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", "{\"model\":\"llama3\"}", 64, "{\"model\":\"llama3\"}"},
      {"at the limit", std::string(64, 'a'), 64, std::string(64, 'a')},
      {"long", std::string(100, 'a'), 64, std::string(64, 'a') + "... (36 more bytes not logged)"},
      // A two-byte letter across the limit goes whole to the part left out.
      {"inside a character", std::string(63, 'a') + "\xC3\xA9" + "bb", 64,
       std::string(63, 'a') + "... (4 more bytes not logged)"},
      {"secret inside", "key " + secret + " end", 64, "key ******** end"},
      // Replaced before the cut: its head never shows.
      {"secret across the limit", std::string(60, 'a') + secret + std::string(40, 'b'), 64,
       std::string(60, 'a') + "****... (44 more bytes not logged)"},
      {"secret after the limit", std::string(70, 'a') + secret, 64,
       std::string(64, 'a') + "... (14 more bytes not logged)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Body(c.text, c.limit), c.want) << c.name;
  }
  ForgetKnownSecretsForTesting();
}

class RunningLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitializeLogging(Log()));
  }
  void TearDown() override {
    CloseLogging();
    ForgetKnownSecretsForTesting();
  }
  fs::path Log(int n = 0) const {
    fs::path p = tmp_.path() / "data/logs/application.log";
    if (n > 0) p += "." + std::to_string(n);
    return p;
  }
  TempDir tmp_;
};

TEST_F(RunningLogTest, ALongLineIsCutWithItsNote) {
  AddKnownSecret("sk-ant-api03-running-log-secret");
  const std::string body = "{\"key\":\"sk-ant-api03-running-log-secret\",\"text\":\"" + std::string(1 << 20, 'x') + "\"}";
  TLOG("Ollama API: Request body: {}", body);
  TLOG("Ollama API: Request body: {}", Body(body));
  auto lines = Lines(Log());
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    const size_t limit = i == 1 ? kMaxLineBytes : kMaxBodyBytes;
    EXPECT_LE(lines[i].size(), limit + 200) << i;
    EXPECT_THAT(lines[i], ::testing::MatchesRegex(".*Ollama API: Request body: \\{\"key\":\"\\*{8}\",\"text\":\"x+\\.\\.\\. "
                                                  "\\([0-9]+ more bytes not logged\\)"))
        << lines[i].substr(0, 200);
  }
  EXPECT_THAT(ReadText(Log()), ::testing::Not(::testing::HasSubstr("running-log-secret")));
}

TEST_F(RunningLogTest, RotatesOnceItPassesItsLimitKeepingThreeOlderFiles) {
  AddKnownSecret("sk-ant-api03-rotation-secret");
  // Lines of 60 KB: five rotations, each file a little over the limit.
  const std::string filler(60'000, 'x');
  const int per_file = static_cast<int>(kRotateSize / filler.size()) + 1;
  const int total = 5 * per_file + 10;
  for (int i = 0; i < total; ++i) TLOG("line {} sk-ant-api03-rotation-secret {}", i, filler);

  EXPECT_FALSE(fs::exists(Log(4)));
  // Newest last: .3, .2, .1, then the current file; every line in order,
  // none lost across a rotation, the oldest files gone.
  std::vector<int> numbers;
  for (int n : {3, 2, 1, 0}) {
    ASSERT_TRUE(fs::exists(Log(n))) << n;
    const auto size = fs::file_size(Log(n));
    if (n > 0) {
      EXPECT_GE(size, kRotateSize) << n;
      EXPECT_LT(size, kRotateSize + 2 * filler.size()) << n;
    } else {
      EXPECT_LT(size, kRotateSize);
    }
    const std::string text = ReadText(Log(n));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("rotation-secret"))) << n;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("logger_test.cpp:");
      const auto tag = line.find(": line ");
      ASSERT_TRUE(at != std::string::npos && tag != std::string::npos) << line.substr(0, 100);
      size_t end = 0;
      numbers.push_back(std::stoi(line.substr(tag + 7), &end));
      EXPECT_EQ(line.substr(tag + 7 + end), " ******** " + filler) << line.substr(0, 100);
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), total - 1);
  EXPECT_GT(numbers.front(), 0);  // the first file's lines are gone
  for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
  EXPECT_GE(numbers.size(), static_cast<size_t>(3 * per_file));
}

}  // namespace
}  // namespace tolvar::logger
