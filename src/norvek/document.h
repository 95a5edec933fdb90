// The records of the vector database.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/utils/context.h"
#include "pkg/utils/error.h"

namespace tolvar::norvek {

using Metadata = std::map<std::string, std::string>;
using Embedding = std::vector<float>;

// One stored item; also the content of its document file.
struct Document {
  std::string id{};
  Metadata metadata{};
  Embedding embedding{};
  std::string content{};

  bool operator==(const Document&) const = default;
};

// One query hit.
struct Result {
  std::string id{};
  Metadata metadata{};
  Embedding embedding{};
  std::string content{};
  float similarity = 0;
};

// Turns a text into a vector.
using EmbeddingFunc = std::function<tolvar::Result<Embedding>(const Context& ctx, const std::string& text)>;

}  // namespace tolvar::norvek
