/*
 * Gets embeddings from an Ollama server, for one text or a batch, through a single request
 * routine. That routine sends the input, checks the status, then parses the reply and checks each
 * vector's length. It passes an absent list on as an empty result, and the two public methods turn
 * that into an error by their own count checks.
 */
#include "pkg/search/embeddings/ollama_embedder.h"

#include "pkg/search/embeddings/remote.h"
#include "pkg/utils/json.h"

namespace tolvar::search::embeddings {

OllamaEmbedder::OllamaEmbedder(std::string base_url, Model model)
    : ServiceEmbedder(std::string(), std::move(model), std::move(base_url)) {}

std::shared_ptr<OllamaEmbedder> NewOllamaEmbedder(std::string base_url, Model model) {
  return std::make_shared<OllamaEmbedder>(std::move(base_url), std::move(model));
}

// `input` is a plain string from Embed and a list of strings from EmbedBatch; the reply is read as
// a list of vectors in both cases.
Result<std::vector<Vector>> OllamaEmbedder::Post(const Context& ctx, Json input) const {
  Json body{{"model", model_.id}, {"input", std::move(input)}};
  auto reply = detail::PostJson(ctx, {.url = base_url_ + "/api/embed", .timeout = kOllamaTimeout}, DumpJson(body),
                                {.send = "failed to send request to Ollama", .read = "failed to read response"});
  if (!reply) return Fail(reply.error());
  // Checked before parsing, so an error reply is reported with its status and text and not as
  // malformed JSON.
  if (reply->status != 200) return Failf("ollama API error (status {}): {}", reply->status, reply->body);

  auto parsed = ParseJson(reply->body);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse response"));
  std::vector<Vector> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail("failed to parse response: response is not an object");
  auto list = parsed->find("embeddings");
  if (list == parsed->end() || list->is_null()) return out;
  if (!list->is_array()) return Fail("failed to parse response: embeddings is not a list");
  out.reserve(list->size());
  for (const auto& item : *list) {
    auto v = detail::ToVector(item);
    if (!v) return Fail(Wrap(v.error(), "failed to parse response"));
    // One vector of the wrong length fails the whole batch; no partial result is returned.
    if (auto st = detail::CheckDimension(*v, model_.dimension); !st) return Fail(st.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Result<Vector> OllamaEmbedder::Embed(const Context& ctx, std::string_view text, EmbeddingType /*type*/) const {
  auto vectors = Post(ctx, std::string(text));
  if (!vectors) return Fail(vectors.error());
  if (vectors->empty()) return Fail("no embeddings returned from Ollama");
  return std::move(vectors->front());
}

Result<std::vector<Vector>> OllamaEmbedder::EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                                       EmbeddingType /*type*/) const {
  if (texts.empty()) return Fail("no texts provided");
  auto vectors = Post(ctx, texts);
  if (!vectors) return Fail(vectors.error());
  // Callers match vectors to texts by position, so a short or long list is refused: three texts
  // and no list in the reply give "expected 3 embeddings, got 0".
  if (vectors->size() != texts.size()) return Failf("expected {} embeddings, got {}", texts.size(), vectors->size());
  return vectors;
}

}  // namespace tolvar::search::embeddings
