// What the embedders that call a service share: one JSON POST read whole,
// the key kept out of every text that leaves, and the vectors checked
// against the model's dimension.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/search/embeddings/embedder.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::search::embeddings::detail {

// Largest answer read; a batch of a thousand 1024-float vectors is ~20 MB.
inline constexpr std::size_t kMaxResponseBytes = 256u << 20;

struct PostTexts {
  std::string_view send{};  // "failed to send request"
  std::string_view read{};  // "failed to read response"
};

struct PostOptions {
  std::string url{};
  std::string bearer_key{};  // empty: no Authorization header
  // Bounds the whole exchange; zero leaves only the caller's context and
  // the idle limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
};

struct Reply {
  int status = 0;
  std::string body{};  // the key already removed
};

Result<Reply> PostJson(const Context& ctx, const PostOptions& options, std::string body, const PostTexts& texts);

// Every occurrence of the key replaced, for texts that came back from a service.
std::string Redact(std::string text, std::string_view key);
// "401 Unauthorized": the code and its standard reason phrase.
std::string StatusLine(int status);

// A JSON list of numbers as 32-bit floats.
Result<Vector> ToVector(const Json& list);
// A returned vector must have the model's length (when the model names one),
// or it would spoil every later query of the index it goes into.
Status CheckDimension(const Vector& v, std::int64_t dimension);

}  // namespace tolvar::search::embeddings::detail
