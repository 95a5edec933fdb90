/*
 * Turns texts into vectors by posting JSON to the embeddings endpoint of the Voyage service and
 * putting the vectors of the answer in the order its indexes give. Embed is a batch of one, so
 * single texts and batches share the same request, status check and parsing. An error at any step
 * ends the call without a partial result. The key test sends a small request of its own and judges
 * it by the status alone.
 */
#include "pkg/search/embeddings/voyage_embedder.h"

#include <cstdint>

#include <fmt/format.h>

#include "pkg/search/embeddings/remote.h"
#include "pkg/utils/json.h"

namespace tolvar::search::embeddings {

namespace {

constexpr detail::PostTexts kTexts{.send = "failed to send request", .read = "failed to read response"};

std::unexpected<Error> Malformed(std::string_view what) { return Failf("failed to parse response: {}", what); }

// The vectors of a voyage answer, each at the position its index names.
Result<std::vector<Vector>> PlaceVectors(const Json& reply, std::int64_t dimension) {
  // A null answer, or an object whose data is missing or null, counts as no vectors and not as an
  // error; Embed is what turns that into a failure.
  if (reply.is_null()) return std::vector<Vector>{};
  if (!reply.is_object()) return Malformed("response is not an object");
  auto data = reply.find("data");
  if (data == reply.end() || data->is_null()) return std::vector<Vector>{};
  if (!data->is_array()) return Malformed("data is not a list");
  // Items are checked in a pass of their own, so a malformed one at the end is reported before any
  // index or vector is looked at.
  for (const auto& item : *data) {
    if (!item.is_object()) return Malformed("data item is not an object");
  }

  std::vector<Vector> out(data->size());
  for (const auto& item : *data) {
    // An item whose index is missing or null goes to position 0. When two items name the same
    // position, the later one replaces the earlier.
    std::int64_t index = 0;
    if (auto it = item.find("index"); it != item.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Malformed("index is not an integer");
      index = it->get<std::int64_t>();
    }
    // The bound is the number of items answered, not of texts sent: with 3 items, 0 to 2 pass and
    // 3 is refused. It must hold before the write into out below.
    if (index < 0 || index >= static_cast<std::int64_t>(out.size())) {
      return Failf("invalid embedding index: {}", index);
    }
    auto it = item.find("embedding");
    auto v = detail::ToVector(it == item.end() ? Json() : *it);
    if (!v) return Fail(Wrap(v.error(), "failed to parse response"));
    if (auto st = detail::CheckDimension(*v, dimension); !st) return Fail(st.error());
    out[static_cast<std::size_t>(index)] = std::move(*v);
  }
  return out;
}

}  // namespace

VoyageEmbedder::VoyageEmbedder(std::string api_key, Model model, std::string base_url)
    : ServiceEmbedder(std::move(api_key), std::move(model), std::move(base_url)) {}

std::shared_ptr<VoyageEmbedder> NewVoyageEmbedder(std::string api_key, Model model, std::string base_url) {
  return std::make_shared<VoyageEmbedder>(std::move(api_key), std::move(model), std::move(base_url));
}

Result<Vector> VoyageEmbedder::Embed(const Context& ctx, std::string_view text, EmbeddingType type) const {
  auto vectors = EmbedBatch(ctx, {std::string(text)}, type);
  if (!vectors) return Fail(vectors.error());
  if (vectors->empty()) return Fail("no embeddings returned");
  return std::move(vectors->front());
}

Result<std::vector<Vector>> VoyageEmbedder::EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                                       EmbeddingType type) const {
  if (texts.empty()) return Fail("no texts provided");
  Json body{{"input", texts}, {"model", model_.id}, {"input_type", std::string(type)}, {"truncation", true}};
  auto reply = detail::PostJson(
      ctx, {.url = base_url_ + "/v1/embeddings", .bearer_key = api_key_, .timeout = kVoyageTimeout},
      DumpJson(body), kTexts);
  if (!reply) return Fail(reply.error());
  // Looked at before parsing, as the body of an error need not be JSON; it goes into the message
  // as it came.
  if (reply->status != 200) return Failf("voyage API error (status {}): {}", reply->status, reply->body);

  auto parsed = ParseJson(reply->body);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse response"));
  return PlaceVectors(*parsed, model_.dimension);
}

Status TestVoyageAPIKey(std::string_view key, const KeyTestOptions& options) {
  Json body{{"input", Json::array({"test"})}, {"model", "voyage-3"}};
  auto reply = detail::PostJson(Context::Background(),
                                {.url = options.base_url + "/v1/embeddings",
                                 .bearer_key = std::string(key),
                                 .timeout = options.timeout},
                                DumpJson(body),
                                {.send = "failed to send test request", .read = "failed to read test response"});
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) return Failf("Voyage API error (status {}): {}", reply->status, reply->body);
  return Ok();
}

}  // namespace tolvar::search::embeddings
