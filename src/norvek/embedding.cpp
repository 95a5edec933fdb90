/*
 * Fetches the embedding of a text with one POST to an OpenAI-compatible endpoint and copies the
 * first vector in the answer into floats. A transport failure, a status other than 200 or an
 * answer of the wrong shape comes back as an error, with no retry.
 */
#include "norvek/embedding.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/http/client.h"
#include "pkg/utils/json.h"

namespace tolvar::norvek {
namespace {

constexpr std::size_t kMaxBody = 64u << 20;

tolvar::Result<Embedding> Embed(const Context& ctx, const std::string& base_url, const std::string& text) {
  const char* key = std::getenv("OPENAI_API_KEY");
  Json body = {{"input", text}, {"model", kDefaultEmbeddingModel}};
  http::Request req{.method = "POST",
                    .url = base_url + "/embeddings",
                    .headers = {{"Content-Type", "application/json"},
                                {"Authorization", fmt::format("Bearer {}", key ? key : "")}},
                    .body = DumpJson(body)};
  auto resp = http::Client().Send(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "couldn't send request"));
  std::string answer;
  // Read before the status is looked at, so that the API's own explanation can go into the error
  // message.
  if (auto s = (*resp)->ReadAll(answer, kMaxBody); !s) return Fail(Wrap(s.error(), "couldn't read response body"));
  if ((*resp)->status() != 200) {
    return Failf("error response from the embedding API: {}: {}", (*resp)->status(), answer);
  }
  auto parsed = ParseJson(answer);
  if (!parsed) return Fail(Wrap(parsed.error(), "couldn't unmarshal response body"));
  const Json& j = *parsed;
  // The chain stops at the first mismatch, so no level is indexed before its shape is known.
  if (!j.is_object() || !j.contains("data") || !j["data"].is_array() || j["data"].empty() ||
      !j["data"][0].is_object() || !j["data"][0].contains("embedding") || !j["data"][0]["embedding"].is_array()) {
    return Fail("no embeddings found in the response");
  }
  Embedding out;
  for (const Json& x : j["data"][0]["embedding"]) {
    if (!x.is_number()) return Fail("no embeddings found in the response");
    out.push_back(x.get<float>());
  }
  return out;
}

}  // namespace

EmbeddingFunc NewEmbeddingFuncDefault(std::string base_url) {
  // The closure owns its copy of the URL and can outlive the caller's string.
  return [base_url = std::move(base_url)](const Context& ctx, const std::string& text) {
    return Embed(ctx, base_url, text);
  };
}

}  // namespace tolvar::norvek
