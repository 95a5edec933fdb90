// Shared by the tests of this package: a temporary folder and a fixed,
// scripted embedding function.
#pragma once

#include <stdlib.h>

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

}  // namespace tolvar::norvek::testing
