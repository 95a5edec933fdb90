// Runs the built program as a user would, in an empty folder of its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fresh folder that is removed with all its contents when the object goes out of scope. mkdtemp
// replaces the XXXXXX in place, so the template has to be a writable string.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "binary_test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that is missing or cannot be opened reads as an empty string, so a check for empty output
// does not prove that the file exists.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Outcome {
  // Stays -1 when the program could not be started or was ended by a signal; otherwise it holds
  // the exit status.
  int status = -1;
  std::string out, err;
};

// The program with only the given environment (plus the sanitizers' options).
Outcome RunProgram(const std::vector<std::string>& args, std::vector<std::string> env,
                   const fs::path& scratch) {
  // Variables that are not set in the parent are left out rather than passed on empty.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  std::vector<std::string> argv_s = {TOLVAR_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These arrays point into the strings of argv_s and env, so neither vector may change until the
  // spawn call has returned. Both need a closing null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Output goes to files instead of pipes, so the child cannot block on a full pipe while the
  // parent waits for it. O_TRUNC lets one scratch folder serve several runs in a row.
  const fs::path out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Outcome o;
  // posix_spawn does not search PATH, so TOLVAR_BINARY has to be a path to the program. It returns
  // an error number instead of setting errno.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return o;
  int ws = 0;
  waitpid(pid, &ws, 0);
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  o.out = ReadText(out);
  o.err = ReadText(err);
  return o;
}

// The folder check comes first because is_empty throws for a path that does not exist.
bool IsEmptyDir(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

TEST(BinaryTest, VersionLineTouchesNothing) {
  // The captured output has a folder of its own; in base or home it would spoil the checks that
  // these stay empty.
  TempDir scratch, base, home;
  auto o = RunProgram({"-v"},
                      {"TOLVAR_BASE_FOLDER=" + base.path().string(), "HOME=" + home.path().string()},
                      scratch.path());
  EXPECT_EQ(o.status, 0);
  // regex_match has to cover the whole output, so an extra line before or after the version would
  // fail here.
  EXPECT_TRUE(std::regex_match(o.out, std::regex(R"(Tolvar Desktop v\S+ \(built .+, linux/amd64\)\n)")))
      << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(IsEmptyDir(base.path()));
  EXPECT_TRUE(IsEmptyDir(home.path()));
}

TEST(BinaryTest, ConsoleModeWritesOnlyTheLog) {
  TempDir scratch, base, home;
  auto o = RunProgram({"-la"},
                      {"TOLVAR_BASE_FOLDER=" + base.path().string(), "HOME=" + home.path().string()},
                      scratch.path());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(IsEmptyDir(home.path()));
  std::istringstream log(ReadText(base.path() / "logs/application.log"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  // An assertion rather than an expectation, since the lines below index up to lines[3].
  ASSERT_GE(lines.size(), 4u);
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + R"(\[PROD\] Logging initialized - output to file only)")))
      << lines[0];
  // After the time stamp, lines logged through TLOG carry the source file and line number; the
  // first line of the log has "[PROD]" instead.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"([\w.]+\.cpp:\d+: === Tolvar Application Starting ===)")))
      << lines[1];
  EXPECT_THAT(lines[2], HasSubstr(": Build type: development="));
  EXPECT_THAT(lines[3], HasSubstr(": Running in terminal mode: la"));
}

TEST(BinaryTest, FailuresAndTheirStatus) {
  TempDir scratch, base;
  auto bad = RunProgram({"-nope"}, {"TOLVAR_BASE_FOLDER=" + base.path().string()}, scratch.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("flag provided but not defined: -nope"));
  // A refused flag ends the run before the log is opened, so not even the log folder appears.
  EXPECT_TRUE(IsEmptyDir(base.path()));

  // A log that cannot be opened ends the run before anything else.
  std::ofstream(base.path() / "logs") << "a file where the log folder belongs";
  // "logs" is now a plain file, so logs/application.log cannot be created beneath it.
  auto no_log = RunProgram({"-c"}, {"TOLVAR_BASE_FOLDER=" + base.path().string()}, scratch.path());
  EXPECT_EQ(no_log.status, 1);
  EXPECT_EQ(no_log.out, "");
  // The message follows the time stamp directly, without the source position that lines in the log
  // file have.
  EXPECT_TRUE(std::regex_search(no_log.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to initialize logging: failed to )")))
      << no_log.err;
}

}  // namespace
