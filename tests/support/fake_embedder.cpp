/*
 * Turns text into repeatable vectors by counting hashed words, and serves them over two HTTP
 * routes of a fake server. Both handlers parse the request, take the vector length from the model
 * name and run FakeEmbedding on each input. They keep no state between requests, so equal texts
 * get equal vectors.
 */
#include "tests/support/fake_embedder.h"

#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tolvar::fake_http {

// Words are lowercased, so "Red red blue" counts 2 for red and 1 for blue. In different slots
// these scale to 2/√5 = 0.894 and 1/√5 = 0.447. The dimension must be positive, as the slot is a
// remainder by it.
std::vector<double> FakeEmbedding(std::string_view text, int dimension) {
  std::vector<double> v(static_cast<std::size_t>(dimension), 0.0);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    uint32_t h = 2166136261u;
    for (unsigned char c : word) h = (h ^ c) * 16777619u;
    v[h % static_cast<uint32_t>(dimension)] += 1;
    word.clear();
  };
  for (unsigned char c : text) {
    // Bytes from 0x80 up count as letters, which keeps UTF-8 characters whole within a word.
    if (std::isalnum(c) || c >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else {
      flush();
    }
  }
  // The last word has no separator after it.
  flush();
  double norm = 0;
  for (double x : v) norm += x * x;
  // Text without words stays all zeros; scaling it would divide by zero.
  if (norm > 0) {
    for (double& x : v) x /= std::sqrt(norm);
  }
  return v;
}

int FakeDimension(std::string_view model) {
  // Matched by prefix, so a tag after the name does not change the length.
  if (model.starts_with("voyage") || model.starts_with("mxbai-embed-large")) return 1024;
  if (model.starts_with("nomic-embed-text")) return 768;
  return 64;
}

void ServeEmbeddings(FakeHttpServer& server, std::string voyage_key) {
  server.SetHandler("POST", "/v1/embeddings", [voyage_key](const RecordedRequest& req) {
    if (req.Header("Authorization") != "Bearer " + voyage_key) return Reply::Text(401, R"({"detail":"bad key"})");
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so gets
    // the 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body["input"].is_array()) return Reply::Text(400, R"({"detail":"bad request"})");
    const int dimension = FakeDimension(body.value("model", ""));
    nlohmann::json data = nlohmann::json::array();
    // Last first: the client places them by index.
    for (std::size_t i = body["input"].size(); i-- > 0;) {
      data.push_back({{"object", "embedding"}, {"embedding", FakeEmbedding(body["input"][i].get<std::string>(), dimension)},
                      {"index", i}});
    }
    return Reply::Text(200, nlohmann::json{{"object", "list"}, {"data", data}, {"model", body["model"]},
                                           {"usage", {{"total_tokens", 1}}}}.dump());
  });
  server.SetHandler("POST", "/api/embed", [](const RecordedRequest& req) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("input")) return Reply::Text(400, R"({"error":"bad request"})");
    const int dimension = FakeDimension(body.value("model", ""));
    // A single text becomes a list of one, so the reply is a list of vectors in either case.
    nlohmann::json inputs = body["input"].is_array() ? body["input"] : nlohmann::json::array({body["input"]});
    nlohmann::json out = nlohmann::json::array();
    for (const auto& t : inputs) out.push_back(FakeEmbedding(t.get<std::string>(), dimension));
    return Reply::Text(200, nlohmann::json{{"model", body["model"]}, {"embeddings", out}}.dump());
  });
}

}  // namespace tolvar::fake_http
