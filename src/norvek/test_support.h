// Shared by the tests of this package and of those over it: a temporary
// folder, a fixed, scripted embedding function, and another window of the
// program holding an index folder.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "norvek/document.h"

namespace tolvar::norvek::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvek_test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Texts map to fixed vectors; an unknown text fails the call.
inline EmbeddingFunc TableEmbedder(std::map<std::string, Embedding> table, std::atomic<int>* calls = nullptr) {
  return [table = std::move(table), calls](const Context&, const std::string& text) -> tolvar::Result<Embedding> {
    if (calls) calls->fetch_add(1);
    auto it = table.find(text);
    if (it == table.end()) return Fail("no vector for " + text);
    return it->second;
  };
}

// Another window of the program: this test program run again as a child
// with only the test `filter` and `variable` set to `value`. It is holding
// once that test has called HoldUntilInputEnds; LetGo (or the destructor)
// ends it.
class OtherWindow {
 public:
  OtherWindow(const std::string& filter, const char* variable, const std::string& value) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::setenv(variable, value.c_str(), 1);
      const std::string arg = "--gtest_filter=" + filter;
      ::execl("/proc/self/exe", "other-window", arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    // The child's gtest banner comes first; "held" once the folder is its.
    char buf[256];
    for (ssize_t n; !holding() && (n = ::read(output_, buf, sizeof buf)) > 0;) out_.append(buf, static_cast<size_t>(n));
  }
  ~OtherWindow() { LetGo(); }
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;

  bool holding() const { return out_.find("held\n") != std::string::npos; }
  const std::string& output() const { return out_; }

  void LetGo() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

  // The child's side, once it holds what it should: tells the parent, then
  // waits until its input ends.
  static void HoldUntilInputEnds() {
    if (::write(1, "held\n", 5) != 5) return;
    char buf[16];
    while (::read(0, buf, sizeof buf) > 0) {
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string out_;
};

}  // namespace tolvar::norvek::testing
