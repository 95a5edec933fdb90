/*
 * Gets embeddings from the OpenAI API and, for the Anthropic variant, from the Voyage service.
 * Both batch methods build their own request body and share one routine that posts it, checks the
 * status and reads the vectors. Embedding a single text is a batch of one whose first vector is
 * taken, so it passes through the same checks.
 */
#include "pkg/search/embeddings/openai_embedder.h"

#include <fmt/format.h>

#include "pkg/search/embeddings/remote.h"
#include "pkg/utils/json.h"

namespace tolvar::search::embeddings {

namespace {

// This and the next function are passed to PostForData as pointers, so the shared code can name
// the right service: 401 gives "OpenAI API error: 401 Unauthorized".
Error OpenAIStatusError(int status) { return Error(fmt::format("OpenAI API error: {}", detail::StatusLine(status))); }
Error VoyageStatusError(int status) { return Error(fmt::format("Voyage API error: {}", detail::StatusLine(status))); }

// Both services answer {"data": [{"embedding": [...]}, ...], "usage": {...}};
// a status other than 200 is named by the service's own words.
Result<std::vector<Vector>> PostForData(const Context& ctx, const std::string& url, const std::string& key,
                                        const Json& body, Error (*status_error)(int), std::int64_t dimension) {
  // No `timeout` is set, so the whole exchange is bounded only by the caller's context and the
  // idle limit. The read text matches the parse errors below, so a broken transfer and a malformed
  // body begin with the same words.
  auto reply = detail::PostJson(ctx, {.url = url, .bearer_key = key, .idle_timeout = kIdleTimeout}, DumpJson(body),
                                {.send = "failed to send request", .read = "failed to decode response"});
  if (!reply) return Fail(reply.error());
  // Only the status goes into the error; the reply's body is dropped.
  if (reply->status != 200) return Fail(status_error(reply->status));

  auto parsed = ParseJson(reply->body);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to decode response"));
  std::vector<Vector> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail("failed to decode response: response is not an object");
  auto data = parsed->find("data");
  // A reply without data is an empty result here; First turns it into an error for a single text.
  if (data == parsed->end() || data->is_null()) return out;
  if (!data->is_array()) return Fail("failed to decode response: data is not a list");
  for (const auto& item : *data) {
    if (!item.is_object()) return Fail("failed to decode response: data item is not an object");
    auto it = item.find("embedding");
    // A missing embedding is treated as null, which ToVector makes an empty vector. With a model
    // dimension of 1024 the next check then fails with "got 0, want 1024"; with dimension 0 the
    // empty vector is kept.
    auto v = detail::ToVector(it == item.end() ? Json() : *it);
    if (!v) return Fail(Wrap(v.error(), "failed to decode response"));
    if (auto st = detail::CheckDimension(*v, dimension); !st) return Fail(st.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Takes the result by value so the vector can be moved out instead of copied. Any further vectors
// are dropped.
Result<Vector> First(Result<std::vector<Vector>> vectors) {
  if (!vectors) return Fail(vectors.error());
  if (vectors->empty()) return Fail("no embeddings returned");
  return std::move(vectors->front());
}

}  // namespace

OpenAIEmbedder::OpenAIEmbedder(std::string api_key, Model model, std::string base_url)
    : ServiceEmbedder(std::move(api_key), std::move(model), std::move(base_url)) {}

Result<Vector> OpenAIEmbedder::Embed(const Context& ctx, std::string_view text, EmbeddingType type) const {
  return First(EmbedBatch(ctx, {std::string(text)}, type));
}

Result<std::vector<Vector>> OpenAIEmbedder::EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                                       EmbeddingType /*type*/) const {
  Json body{{"input", texts}, {"model", model_.id}};
  return PostForData(ctx, base_url_ + "/v1/embeddings", api_key_, body, OpenAIStatusError, model_.dimension);
}

AnthropicEmbedder::AnthropicEmbedder(std::string api_key, Model model, std::string base_url)
    : ServiceEmbedder(std::move(api_key), std::move(model), std::move(base_url)) {}

Result<Vector> AnthropicEmbedder::Embed(const Context& ctx, std::string_view text, EmbeddingType type) const {
  return First(EmbedBatch(ctx, {std::string(text)}, type));
}

Result<std::vector<Vector>> AnthropicEmbedder::EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                                          EmbeddingType type) const {
  // Unlike the OpenAI body, this one carries the purpose, so a document and a query with the same
  // text make different requests.
  Json body{{"input", texts}, {"input_type", std::string(type)}, {"model", model_.id}};
  // Failures are reported under Voyage's name, since that is the service called.
  return PostForData(ctx, base_url_ + "/v1/embeddings", api_key_, body, VoyageStatusError, model_.dimension);
}

std::shared_ptr<OpenAIEmbedder> NewOpenAIEmbedder(std::string api_key, Model model, std::string base_url) {
  return std::make_shared<OpenAIEmbedder>(std::move(api_key), std::move(model), std::move(base_url));
}

std::shared_ptr<AnthropicEmbedder> NewAnthropicEmbedder(std::string api_key, Model model, std::string base_url) {
  return std::make_shared<AnthropicEmbedder>(std::move(api_key), std::move(model), std::move(base_url));
}

}  // namespace tolvar::search::embeddings
