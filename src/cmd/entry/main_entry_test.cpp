/*
 * Covers the flag parser with a table of command lines, then the entry itself by calling Run
 * inside the test process. RunWith gives Run two temporary files as its streams and returns their
 * text with the exit status. The mode test points the config provider at a temporary folder, so
 * the log is written there, and checks both which function was called and what was logged. The
 * logger is shared by the whole process, so each run has to close it before the next one starts.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/entry/main_entry.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/logger/logger.h"
#include "pkg/version/version.h"
#include "platform/flags/flags.h"

namespace tolvar::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One dash and two mean the same, and a repeated flag keeps its last value: "-c -c=false" leaves c
// false. Error texts name the flag with a single dash even when it was given as "--x=1".
TEST(FlagsTest, ParsingRules) {
  struct Case {
    std::vector<std::string> args;
    flags::ParseStatus status;
    std::string error;
    bool v, c;
    std::vector<std::string> rest;
  };
  using flags::ParseStatus;
  const std::vector<Case> cases = {
      {{}, ParseStatus::kOk, "", false, false, {}},
      {{"-v"}, ParseStatus::kOk, "", true, false, {}},
      {{"--v", "-c"}, ParseStatus::kOk, "", true, true, {}},
      {{"-v=true", "-c=0"}, ParseStatus::kOk, "", true, false, {}},
      {{"-c", "-c=false", "-v=T"}, ParseStatus::kOk, "", true, false, {}},
      // Parsing stops at the first argument that is not a flag.
      {{"-c", "run", "-v"}, ParseStatus::kOk, "", false, true, {"run", "-v"}},
      {{"-", "-v"}, ParseStatus::kOk, "", false, false, {"-", "-v"}},
      {{"--", "-v"}, ParseStatus::kOk, "", false, false, {"-v"}},
      {{"-v=yes"}, ParseStatus::kError, "invalid boolean value \"yes\" for -v: parse error", true, false, {}},
      {{"-x"}, ParseStatus::kError, "flag provided but not defined: -x", false, false, {}},
      {{"--x=1"}, ParseStatus::kError, "flag provided but not defined: -x", false, false, {}},
      {{"---v"}, ParseStatus::kError, "bad flag syntax: ---v", false, false, {}},
      {{"-=v"}, ParseStatus::kError, "bad flag syntax: -=v", false, false, {}},
      {{"-h"}, ParseStatus::kHelp, "", false, false, {}},
      {{"--help"}, ParseStatus::kHelp, "", false, false, {}},
  };
  for (const auto& c : cases) {
    // A new set for every case, because parsed values and leftover arguments stay in it.
    flags::FlagSet set("prog");
    const bool& v = set.Bool("v", false, "");
    const bool& cf = set.Bool("c", false, "");
    auto r = set.Parse(c.args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.error, c.error) << name;
    // After help or an error only the status and message count, so the v, c and rest columns of
    // those rows are not compared.
    if (c.status != ParseStatus::kOk) continue;
    EXPECT_EQ(v, c.v) << name;
    EXPECT_EQ(cf, c.c) << name;
    // A lone "-" ends parsing and stays in the list, while "--" ends parsing and is dropped.
    EXPECT_EQ(set.Args(), c.rest) << name;
  }
}

// Reads back a stream that was just written. The flush and rewind are needed both to start from
// the beginning and because C requires one of them between writing and reading on the same stream.
std::string Slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX of the string it is given and creates the folder, so parallel runs
  // do not share one.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "entry_test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Outcome {
  int status;
  std::string out, err;
};

// Both files are read before they are closed, because a tmpfile is deleted on close. The program
// name given here is the one the usage text shows.
Outcome RunWith(std::vector<std::string> args, const Modes& modes = {}) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status = Run("tolvar", args, modes, out, err);
  Outcome o{status, Slurp(out), Slurp(err)};
  std::fclose(out);
  std::fclose(err);
  return o;
}

TEST(EntryTest, UsageAndVersion) {
  auto bad = RunWith({"-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, ::testing::StartsWith("flag provided but not defined: -nope\nUsage of tolvar:\n"));
  // One-letter flags keep their text on the same line.
  EXPECT_THAT(bad.err, HasSubstr("\n  -c\tRun claude terminal mode test\n"));
  // Names longer than one letter put their description on a line of its own, after four spaces and
  // a tab.
  EXPECT_THAT(bad.err, HasSubstr("\n  -debug-secrets\n    \tDebug MCP server secrets\n"));
  EXPECT_THAT(bad.err, HasSubstr("\n  -vm\n    \tValidate all available AI models\n"));
  EXPECT_THAT(bad.err, HasSubstr("\n  -v\tShow version information\n"));

  auto help = RunWith({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, ::testing::StartsWith("Usage of tolvar:\n"));

  // The version wins over every mode and touches nothing.
  bool ran = false;
  Modes modes{.start_app = nullptr, .debug_mcp_secrets = nullptr,
              .run_model_validation = [&] { ran = true; }};
  // Both flags are set, so this fails if a mode is ever started ahead of the version check.
  auto v = RunWith({"-vm", "-v"}, modes);
  EXPECT_EQ(v.status, 0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(v.out, version::GetFullVersion() + "\n");
  EXPECT_TRUE(std::regex_match(
      v.out, std::regex(R"(Tolvar Desktop v\S+ \(built .+, [a-z0-9]+/[a-z0-9]+\)\n)")))
      << v.out;
  // Cuts out the part between the last ", " and the closing ")" and newline. The 4 stands for
  // those two characters in front and two behind: in "x, linux/amd64)\n" the size is 16 and the
  // comma is at 1, so 11 characters from position 3 remain.
  EXPECT_EQ(version::GetVersionInfo().os + "/" + version::GetVersionInfo().arch,
            v.out.substr(v.out.rfind(", ") + 2, v.out.size() - v.out.rfind(", ") - 4));
}

TEST(EntryTest, ModesInTheirOrder) {
  TempDir tmp;
  // Must be in place before the first Run, since Main asks the config for the path of the log.
  config::testing::SetConfigProvider(
      std::make_unique<config::ProductionConfig>(tmp.path().string(), config::FolderCandidates{}));
  std::vector<std::string> calls;
  Modes modes{.start_app = [&] { calls.push_back("app"); return 0; },
              .debug_mcp_secrets = [&] { calls.push_back("secrets"); },
              .run_model_validation = [&] { calls.push_back("vm"); }};
  struct Case {
    std::vector<std::string> args;
    std::string mode;  // "" for the window
    std::vector<std::string> calls;
  };
  // With "-vm -c" the winner is c, which does nothing, so no call is expected even though vm has a
  // function. In the last row parsing stops at "app", so -c is never seen and the window starts.
  const std::vector<Case> cases = {
      {{"-vm", "-c"}, "c", {}},
      {{"-ctx", "-pc"}, "pc", {}},
      {{"-la"}, "la", {}},
      {{"-vm", "-debug-secrets"}, "debug-secrets", {"secrets"}},
      {{"-vm"}, "vm", {"vm"}},
      {{}, "", {"app"}},
      {{"app", "-c"}, "", {"app"}},
  };
  const fs::path log = tmp.path() / "logs/application.log";
  for (const auto& c : cases) {
    calls.clear();
    // Removes the log of the previous case, so the text checked below comes from this run alone.
    fs::remove(log);
    auto o = RunWith(c.args, modes);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    // Once the log is open, its lines must not show up on the error stream as well.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(calls, c.calls);
    // Run leaves the log open when it returns. Closing it here finishes the file before it is read
    // and lets the next case open a new one.
    logger::CloseLogging();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("=== Tolvar Application Starting ===\n"));
    EXPECT_THAT(text.str(), HasSubstr("Build type: development="));
    if (c.mode.empty()) {
      EXPECT_THAT(text.str(), HasSubstr("Starting GUI application\n"));
    } else {
      EXPECT_THAT(text.str(), HasSubstr("Running in terminal mode: " + c.mode + "\n"));
    }
  }
}

}  // namespace
}  // namespace tolvar::cmd
