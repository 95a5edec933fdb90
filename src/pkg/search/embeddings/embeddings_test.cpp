#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/search/embeddings/factory.h"
#include "pkg/search/embeddings/ollama_embedder.h"
#include "pkg/search/embeddings/openai_embedder.h"
#include "pkg/search/embeddings/simple_embedder.h"
#include "pkg/search/embeddings/token_digests.h"
#include "pkg/search/embeddings/voyage_embedder.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/json.h"
#include "pkg/utils/ksuid.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::search::embeddings {
namespace {

namespace fs = std::filesystem;
using fake_http::FakeHttpServer;
using fake_http::Reply;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::string_view kKey = "pa-SECRET-voyage-key-0123456789";

Model Dim(std::string id, std::int64_t dimension, std::string type = "api", std::string provider = "voyage") {
  return Model{.id = std::move(id), .name = "N", .dimension = dimension, .type = std::move(type),
               .api_provider = std::move(provider)};
}

// The whole message, or its start when `want` ends in ": ".
void ExpectMessage(const Error& e, const std::string& want) {
  if (want.ends_with(": ")) {
    EXPECT_THAT(e.message(), StartsWith(want));
  } else {
    EXPECT_EQ(e.message(), want);
  }
}

Json Body(const fake_http::RecordedRequest& r) { return ParseJson(r.body).value_or(Json()); }

// Headers and the start of a body, then nothing.
Reply Stalled() {
  Reply r = Reply::Text(200, "{");
  r.chunked = true;
  r.end = Reply::End::kStall;
  return r;
}

// Stalls the answer, cancels the caller's context once the server holds it,
// and returns what the call gave back.
template <typename Call>
Status CancelDuringStall(FakeHttpServer& server, const std::string& path, Call call) {
  server.Enqueue("POST", path, Stalled());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&server, cancel = cancel] {
    if (server.WaitForStall()) cancel();
  });
  return call(ctx);
}

// ---- the model list ----------------------------------------------------------

TEST(ModelList, BuiltinModelsInOrderWithTheDefaultFirst) {
  const auto& models = BuiltinModels();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0], (Model{.id = "voyage-3.5-lite", .name = "Voyage 3.5 Lite (Latest)", .dimension = 1024,
                              .type = "api", .api_provider = "voyage"}));
  EXPECT_EQ(models[1], (Model{.id = "nomic-embed-text", .name = "Nomic Embed Text (Local)", .dimension = 768,
                              .type = "local", .api_provider = "ollama"}));
  EXPECT_EQ(models[2], (Model{.id = "mxbai-embed-large", .name = "Mxbai Embed Large (Local)", .dimension = 1024,
                              .type = "local", .api_provider = "ollama"}));
  EXPECT_EQ(GetDefaultModel(), models[0]);
  EXPECT_EQ(GetModelByID("mxbai-embed-large"), models[2]);
  EXPECT_EQ(GetModelByID("Voyage-3.5-lite"), std::nullopt);
  EXPECT_EQ(GetModelByID(""), std::nullopt);
}

TEST(ModelList, JsonLeavesOutEmptyTrailingFields) {
  EXPECT_EQ(DumpJson(Json(GetDefaultModel())),
            R"js({"id":"voyage-3.5-lite","name":"Voyage 3.5 Lite (Latest)","dimension":1024,"type":"api",)js"
            R"("api_provider":"voyage"})");
  Model full{.id = "m", .name = "M", .dimension = 3, .type = "local", .api_provider = "x", .model_path = "/p",
             .download_url = "u", .size = 7};
  Json j = full;
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(j.get<Model>(), full);
  EXPECT_EQ(DumpJson(Json(Model{.id = "bare"})), R"({"id":"bare","name":"","dimension":0,"type":""})");
}

// ---- Voyage ------------------------------------------------------------------

class VoyageTest : public ::testing::Test {
 protected:
  VoyageEmbedder Make(std::int64_t dimension = 2) {
    return VoyageEmbedder(std::string(kKey), Dim("voyage-3.5-lite", dimension), server_.base_url());
  }
  FakeHttpServer server_;
};

TEST_F(VoyageTest, RequestCarriesModelInputPurposeAndKey) {
  server_.Enqueue("POST", "/v1/embeddings",
                  Reply::Text(200, R"({"object":"list","data":[{"embedding":[0.5,-1.25],"index":0}],)"
                                   R"("model":"voyage-3.5-lite","usage":{"total_tokens":3}})"));
  auto v = Make().Embed(Context::Background(), "hello there", kQuery);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_THAT(*v, ElementsAre(0.5f, -1.25f));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/embeddings");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"input":["hello there"],"model":"voyage-3.5-lite","input_type":"query","truncation":true})");
}

TEST_F(VoyageTest, BatchPlacesVectorsByIndex) {
  server_.Enqueue("POST", "/v1/embeddings",
                  Reply::Text(200, R"({"data":[{"embedding":[3,3],"index":2},{"embedding":[2,2],"index":1},)"
                                   R"({"embedding":[1,1],"index":0}]})"));
  auto vs = Make().EmbedBatch(Context::Background(), {"a", "b", "c"}, kDocument);
  ASSERT_TRUE(vs) << vs.error().message();
  EXPECT_THAT(*vs, ElementsAre(ElementsAre(1, 1), ElementsAre(2, 2), ElementsAre(3, 3)));
  EXPECT_EQ(Body(server_.Requests()[0])["input"], Json::array({"a", "b", "c"}));
  EXPECT_EQ(Body(server_.Requests()[0])["input_type"], "document");

  // A position no item names stays empty.
  server_.Enqueue("POST", "/v1/embeddings",
                  Reply::Text(200, R"({"data":[{"embedding":[7,7],"index":1},{"embedding":[8,8],"index":1}]})"));
  vs = Make().EmbedBatch(Context::Background(), {"a", "b"}, kDocument);
  ASSERT_TRUE(vs) << vs.error().message();
  EXPECT_THAT(*vs, ElementsAre(ElementsAre(), ElementsAre(8, 8)));
}

TEST_F(VoyageTest, FailuresCarryTheirTexts) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"index equal to the count", Reply::Text(200, R"({"data":[{"embedding":[1,1],"index":1}]})"),
       "invalid embedding index: 1"},
      {"negative index", Reply::Text(200, R"({"data":[{"embedding":[1,1],"index":-1}]})"),
       "invalid embedding index: -1"},
      {"refused", Reply::Text(429, R"({"detail":"slow down"})"),
       R"(voyage API error (status 429): {"detail":"slow down"})"},
      {"not JSON", Reply::Text(200, "<html>"), "failed to parse response: "},
      {"data of the wrong kind", Reply::Text(200, R"({"data":{"embedding":[1]}})"), "failed to parse response: "},
      {"vector of another dimension", Reply::Text(200, R"({"data":[{"embedding":[1,2,3],"index":0}]})"),
       "unexpected embedding dimension: got 3, want 2"},
      {"no data", Reply::Text(200, R"({"object":"list","data":[]})"), "no embeddings returned"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue("POST", "/v1/embeddings", std::move(c.reply));
    auto v = Make().Embed(Context::Background(), "t", kDocument);
    ASSERT_FALSE(v);
    ExpectMessage(v.error(), c.want);
  }

  auto none = Make().EmbedBatch(Context::Background(), {}, kDocument);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no texts provided");
}

TEST_F(VoyageTest, AnEchoedKeyIsRedacted) {
  server_.Enqueue("POST", "/v1/embeddings",
                  Reply::Text(401, R"({"detail":"bad key )" + std::string(kKey) + R"("})"));
  auto v = Make().Embed(Context::Background(), "t", kDocument);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), R"(voyage API error (status 401): {"detail":"bad key [REDACTED]"})");
}

TEST_F(VoyageTest, CancellationEndsAStalledCall) {
  VoyageEmbedder e = Make();
  Status st = CancelDuringStall(server_, "/v1/embeddings", [&](const Context& ctx) -> Status {
    auto v = e.Embed(ctx, "t", kDocument);
    if (!v) return Fail(v.error());
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled)) << st.error().message();
}

TEST_F(VoyageTest, KeyTest) {
  server_.Enqueue("POST", "/v1/embeddings", Reply::Text(200, "not parsed"));
  KeyTestOptions opts{.base_url = server_.base_url()};
  EXPECT_TRUE(TestVoyageAPIKey(kKey, opts));
  auto req = server_.Requests().back();
  EXPECT_EQ(req.body, R"({"input":["test"],"model":"voyage-3"})");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + std::string(kKey));

  server_.Enqueue("POST", "/v1/embeddings",
                  Reply::Text(401, R"({"detail":"Provided API key is invalid: )" + std::string(kKey) + R"("})"));
  auto st = TestVoyageAPIKey(kKey, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(Voyage API error (status 401): {"detail":"Provided API key is invalid: [REDACTED]"})");

  // A server that never answers is cut off by the check's own time-out.
  server_.Enqueue("POST", "/v1/embeddings", Stalled());
  opts.timeout = std::chrono::milliseconds(50);
  st = TestVoyageAPIKey(kKey, opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().message();
  EXPECT_THAT(st.error().message(), AnyOf(StartsWith("failed to send test request: "),
                                          StartsWith("failed to read test response: ")));
}

// ---- Ollama ------------------------------------------------------------------

class OllamaTest : public ::testing::Test {
 protected:
  OllamaEmbedder Make() { return OllamaEmbedder(server_.base_url(), Dim("nomic-embed-text", 2, "local", "ollama")); }
  FakeHttpServer server_;
};

TEST_F(OllamaTest, OneTextAndABatch) {
  server_.Enqueue("POST", "/api/embed", Reply::Text(200, R"({"model":"nomic-embed-text","embeddings":[[1,2]]})"));
  auto v = Make().Embed(Context::Background(), "hi", kQuery);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_THAT(*v, ElementsAre(1, 2));

  server_.Enqueue("POST", "/api/embed", Reply::Text(200, R"({"embeddings":[[1,1],[2,2],[3,3]]})"));
  auto vs = Make().EmbedBatch(Context::Background(), {"a", "b", "c"}, kDocument);
  ASSERT_TRUE(vs) << vs.error().message();
  EXPECT_THAT(*vs, ElementsAre(ElementsAre(1, 1), ElementsAre(2, 2), ElementsAre(3, 3)));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/embed");
  EXPECT_EQ(reqs[0].body, R"({"model":"nomic-embed-text","input":"hi"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"model":"nomic-embed-text","input":["a","b","c"]})");
}

TEST_F(OllamaTest, FailuresCarryTheirTexts) {
  server_.Enqueue("POST", "/api/embed", Reply::Text(200, R"({"embeddings":[[1,1],[2,2]]})"));
  auto vs = Make().EmbedBatch(Context::Background(), {"a", "b", "c"}, kDocument);
  ASSERT_FALSE(vs);
  EXPECT_EQ(vs.error().message(), "expected 3 embeddings, got 2");

  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"refused", Reply::Text(404, R"({"error":"model not found"})"),
       R"(ollama API error (status 404): {"error":"model not found"})"},
      {"no vectors", Reply::Text(200, R"({"embeddings":[]})"), "no embeddings returned from Ollama"},
      {"vector of another dimension", Reply::Text(200, R"({"embeddings":[[1]]})"),
       "unexpected embedding dimension: got 1, want 2"},
      {"not JSON", Reply::Text(200, "{"), "failed to parse response: "},
      {"not numbers", Reply::Text(200, R"({"embeddings":[["x"]]})"), "failed to parse response: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue("POST", "/api/embed", std::move(c.reply));
    auto v = Make().Embed(Context::Background(), "t", kDocument);
    ASSERT_FALSE(v);
    ExpectMessage(v.error(), c.want);
  }

  auto none = Make().EmbedBatch(Context::Background(), {}, kDocument);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no texts provided");
}

TEST_F(OllamaTest, NoServerAndCancellation) {
  std::string dead;
  {
    FakeHttpServer gone;
    dead = gone.base_url();
  }
  OllamaEmbedder nowhere(dead, Dim("nomic-embed-text", 2, "local", "ollama"));
  auto v = nowhere.Embed(Context::Background(), "t", kDocument);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message(), StartsWith("failed to send request to Ollama: "));

  OllamaEmbedder e = Make();
  Status st = CancelDuringStall(server_, "/api/embed", [&](const Context& ctx) -> Status {
    auto r = e.EmbedBatch(ctx, {"a"}, kDocument);
    if (!r) return Fail(r.error());
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled)) << st.error().message();
}

// ---- OpenAI and the Anthropic key ------------------------------------------

TEST(OpenAIStyle, BodiesVectorsAndStatusLines) {
  FakeHttpServer server;
  const std::string data = R"({"data":[{"embedding":[1,0]},{"embedding":[0,1]}],"usage":{"total_tokens":2}})";
  server.Enqueue("POST", "/v1/embeddings", Reply::Text(200, data));
  OpenAIEmbedder openai("sk-openai", Dim("text-embedding-3-small", 2, "api", "openai"), server.base_url());
  auto vs = openai.EmbedBatch(Context::Background(), {"a", "b"}, kQuery);
  ASSERT_TRUE(vs) << vs.error().message();
  EXPECT_THAT(*vs, ElementsAre(ElementsAre(1, 0), ElementsAre(0, 1)));

  server.Enqueue("POST", "/v1/embeddings", Reply::Text(200, data));
  AnthropicEmbedder anthropic("sk-ant-key", Dim("voyage-3", 2, "api", "anthropic"), server.base_url());
  auto v = anthropic.Embed(Context::Background(), "a", kDocument);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_THAT(*v, ElementsAre(1, 0));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"input":["a","b"],"model":"text-embedding-3-small"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-openai");
  EXPECT_EQ(reqs[1].body, R"({"input":["a"],"input_type":"document","model":"voyage-3"})");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer sk-ant-key");

  server.Enqueue("POST", "/v1/embeddings", Reply::Text(401, "sk-openai is wrong"));
  v = openai.Embed(Context::Background(), "a", kQuery);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "OpenAI API error: 401 Unauthorized");
  server.Enqueue("POST", "/v1/embeddings", Reply::Text(503, ""));
  v = anthropic.Embed(Context::Background(), "a", kQuery);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "Voyage API error: 503 Service Unavailable");
  server.Enqueue("POST", "/v1/embeddings", Reply::Text(200, R"({"data":[]})"));
  v = openai.Embed(Context::Background(), "a", kQuery);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "no embeddings returned");
  server.Enqueue("POST", "/v1/embeddings", Reply::Text(200, "[1"));
  v = openai.Embed(Context::Background(), "a", kQuery);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message(), StartsWith("failed to decode response: "));
}

// ---- the hashing embedder ---------------------------------------------------

Vector Hash(std::string_view text, std::int64_t dimension = 136) {
  return *SimpleEmbedder(Dim("simple", dimension, "local", "none")).Embed(Context::Background(), text, kDocument);
}

TEST(SimpleEmbedder, MatchesVectorsComputedIndependently) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  auto text = ReadFile(fs::path(root ? root : ".") / "src/pkg/search/embeddings/testdata/simple_vectors.json");
  ASSERT_TRUE(text) << text.error().message();
  auto cases = ParseJson(*text);
  ASSERT_TRUE(cases && cases->is_array() && !cases->empty());
  for (const auto& c : *cases) {
    const auto input = c["text"].get<std::string>();
    SCOPED_TRACE(input);
    const auto want = c["vector"].get<std::vector<float>>();
    const Vector got = Hash(input, c["dimension"].get<std::int64_t>());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << "component " << i;
  }
}

TEST(SimpleEmbedder, Properties) {
  const Vector zeros(136, 0.0f);
  for (std::string_view blank : {"", "   \t\n", ".,;-_!?", " \u3000 "}) {
    EXPECT_EQ(Hash(blank), zeros) << "[" << blank << "]";
  }
  EXPECT_EQ(Hash("Grüße aus KÖLN"), Hash("grüße aus köln"));
  EXPECT_EQ(Tokenize("a,b"), Tokenize("a b"));
  EXPECT_NE(Hash("a,b"), Hash("a b"));
  EXPECT_EQ(Tokenize("x-y_z.w $5+3=8"), (std::vector<std::string>{"x", "y", "z", "w", "$5+3=8"}));

  double sum = 0;
  for (float x : Hash("some words here")) sum += double(x) * x;
  EXPECT_NEAR(sum, 1.0, 1e-6);

  EXPECT_TRUE(Hash("anything", 0).empty());
  auto batch = SimpleEmbedder(Dim("simple", 136, "local", "none"))
                   .EmbedBatch(Context::Background(), {"one", "two"}, kQuery);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<Vector>{Hash("one"), Hash("two")}));
}

// Exact vectors of the hashing embedder for texts that take its ASCII path
// and texts that do not; stored indexes hold these vectors, so a change of a
// single bit would make old and new chunks disagree. Each case stores one
// component and an FNV-1a digest of all the components' bit patterns.
std::string LongProse() {
  std::string out;
  static const char* words[] = {"Field", "river,", "engine", "harvest.", "winter", "market;", "letter", "garden"};
  for (int i = 0; i < 220; ++i) {
    out += words[(i * 7) % 8];
    out += i % 12 == 11 ? "\n" : " ";
  }
  return out;
}

// Every ASCII byte, each beside letters of both cases, so that tokens start
// and end at every kind of separator.
std::string EveryAsciiByte() {
  std::string out;
  for (int i = 0; i < 700; ++i) {
    if (i % 3 != 0) out += static_cast<char>((i % 2 ? 'a' : 'A') + i % 26);
    out += static_cast<char>((i * 37 + 11) % 128);
  }
  return out;
}

// Words of every length from 1 to 70 after one another, joined by `separator`:
// pairs on both sides of what fits one hash block and a memo slot.
std::string WordsOfEveryLength(std::string_view separator) {
  std::string out;
  for (int len = 1; len <= 70; ++len) {
    if (len > 1) out += separator;
    for (int k = 0; k < len; ++k) out += static_cast<char>('a' + (len * 5 + k) % 26);
  }
  return out;
}

// Texts of 1 to 70 bytes: the last words end just before, at and after the
// edges of 32 and 64 bytes.
std::string Edge(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += i % 5 == 4 ? ' ' : static_cast<char>('k' + i % 7);
  return out;
}

std::uint64_t BitsDigest(const Vector& v) {
  std::uint64_t h = 1469598103934665603ull;
  for (float x : v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    for (int k = 0; k < 4; ++k) {
      h ^= (bits >> (8 * k)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return h;
}

struct GoldenCase {
  std::string text;
  std::int64_t dimension;
  std::size_t component;
  std::uint32_t component_bits;
  std::uint64_t digest;
};

const std::vector<GoldenCase>& GoldenCases() {
  static const std::vector<GoldenCase> cases = {
      {"Hello, World!", 136, 0, 0x3dc2cc67, 0x71a6bae9e5dc94e3ull},
      {"  The quick brown fox jumps over the lazy dog.  ", 256, 8, 0x3e2f47cf, 0xc6189f8c818bc393ull},
      {LongProse(), 256, 128, 0x3ed0a7cb, 0x91174c2fc354011aull},
      {LongProse(), 1024, 101, 0x3c2ca19a, 0x3d9562f71440e11aull},
      {"x-y_z.w $5+3=8 <a href=\"#\">[link]</a> {k: v} @user ~/p|q ^`'", 136, 0, 0x3e548a71, 0xb78e3005d23e6494ull},
      {"MiXeD CaSe\tTabs\nNewlines\r\nVT\vFF\f end", 136, 72, 0x3e5c130c, 0x8d12785d77f3cab0ull},
      {"\x1c\x1d\x1e\x1f unit separators\x7f", 136, 0, 0x3df2887f, 0x4381ecb6d72d8fecull},
      {std::string("nul\0inside", 10), 136, 0, 0x3ea072ce, 0xdc8769b3415bb367ull},
      {"one", 8, 0, 0x3f6fc166, 0xb01aac39c233c0baull},
      {"two words", 130, 128, 0x3e8ddfe6, 0xad515659dd24f4eull},
      {"123 456.789 1e+06", 1024, 8, 0x3e3d3aa4, 0x857db08c18e50817ull},
      {"café au lait, s'il vous plaît", 136, 0, 0x3e54b3d2, 0xf787ed8b8a1342a2ull},
      {"Grüße aus KÖLN — 東京\u00a0tower\u2003end", 256, 0, 0x3debad16, 0xfad20ebd2bd2bbf8ull},
      {"ascii then \xff invalid byte", 136, 0, 0x3e700094, 0x8e7563ea960874bdull},
      {LongProse() + " \u00c9t\u00c9", 256, 128, 0x3ed16979, 0x84b39e0f035b1aefull},
      // Tokens and token pairs of one, two and three hash blocks.
      {std::string(55, 'q') + " " + std::string(56, 'r') + " " + std::string(63, 's') + " " + std::string(64, 't') + " " +
           std::string(119, 'u') + " " + std::string(120, 'v') + " " + std::string(200, 'w'),
       256, 128, 0x3e595ef2, 0xa4972894694f120aull},
      {EveryAsciiByte(), 256, 128, 0x3ed64a53, 0x727ed116a929d7b8ull},
      {EveryAsciiByte(), 136, 0, 0x3e313de6, 0xa50a4777e80d522cull},
      {WordsOfEveryLength(" "), 256, 128, 0x3ec1514e, 0x35b4655b7f9d7de0ull},
      {WordsOfEveryLength(", "), 256, 136, 0x3ebbe4a3, 0xce90969a91f1fc00ull},
      {WordsOfEveryLength(" ") + " \u00e9", 256, 128, 0x3ec2553f, 0x6a73138a948f7cebull},
      {WordsOfEveryLength("\n"), 136, 132, 0x3ea5e9ff, 0xb50e0ea08512f598ull},
      {Edge(31), 256, 128, 0x3e87e23d, 0x50e4f1070f2bcd11ull},
      {Edge(32), 256, 128, 0x3e7e0c82, 0x4a929acd242bcc1dull},
      {Edge(33), 256, 128, 0x3e835fab, 0xd72dda947738d632ull},
      {Edge(63), 256, 128, 0x3e8ed718, 0x5fd40a02dac72454ull},
      {Edge(64), 256, 128, 0x3e8958c3, 0x7a13009654802573ull},
      {Edge(65), 256, 128, 0x3e8958c3, 0x7a13009654802573ull},
  };
  return cases;
}

void ExpectGolden(const GoldenCase& c) {
  SCOPED_TRACE(c.text);
  const Vector v = Hash(c.text, c.dimension);
  ASSERT_EQ(v.size(), static_cast<std::size_t>(c.dimension));
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v[c.component], sizeof bits);
  EXPECT_EQ(bits, c.component_bits);
  EXPECT_EQ(BitsDigest(v), c.digest);
}

TEST(SimpleEmbedder, VectorsStayBitForBit) {
  for (const GoldenCase& c : GoldenCases()) ExpectGolden(c);
}

// The memo of word digests is per thread and only ever answers with the
// digest: the same vectors whatever it holds from texts embedded before,
// in any order, on threads side by side.
TEST(SimpleEmbedder, VectorsStayBitForBitWhateverTheMemoHolds) {
  const auto& cases = GoldenCases();
  auto reversed_twice = [&] {
    for (int round = 0; round < 2; ++round) {
      for (auto it = cases.rbegin(); it != cases.rend(); ++it) ExpectGolden(*it);
    }
  };
  std::thread a(reversed_twice), b(reversed_twice);
  a.join();
  b.join();
  // Warm from other text that shares words with the cases.
  std::thread([&] {
    (void)Hash("hello world the quick brown fox field river engine " + LongProse(), 256);
    for (const GoldenCase& c : cases) ExpectGolden(c);
  }).join();
}

Digest Oracle(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

TEST(DigestMemo, AnswersAreTheDigestsThroughCollisionsEvictionAndLongTexts) {
  const std::vector<std::string> words = {"a", "b", "river", "River", "a b", std::string(30, 'x'),
                                          std::string(DigestMemo::kMaxWord, 'y'),
                                          std::string(DigestMemo::kMaxWord + 1, 'z'), std::string(120, 'w')};
  // One slot each: every other text evicts the one before.
  for (auto [word_slots, pair_slots] : {std::pair<std::size_t, std::size_t>{1, 1}, {0, 0}, {4096, 8192}}) {
    SCOPED_TRACE(word_slots);
    DigestMemo memo(word_slots, pair_slots);
    for (int round = 0; round < 3; ++round) {
      for (const auto& w : words) {
        EXPECT_EQ(memo.Of(w), Oracle(w)) << w;
        for (const auto& other : words) {
          const Digest full = Oracle(w + " " + other);
          const DigestMemo::PairDigest got = memo.OfPair(w, other);
          EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin())) << w << " + " << other;
        }
      }
    }
  }
  // Pairs just inside and just past what a slot holds.
  DigestMemo memo;
  const std::string left(DigestMemo::kMaxPair - 5, 'p');
  for (std::string right : {"qqqq", "qqqqq"}) {
    for (int round = 0; round < 2; ++round) {
      const Digest full = Oracle(left + " " + right);
      const auto got = memo.OfPair(left, right);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin())) << right.size();
    }
  }

  // A word asked again is found, not hashed; two that share a slot take turns.
  DigestMemo counted;
  (void)counted.Of("river");
  const auto before = counted.hits();
  EXPECT_EQ(counted.Of("river"), Oracle("river"));
  EXPECT_EQ(counted.hits(), before + 1);
  DigestMemo one_slot(1, 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(one_slot.Of(i % 2 ? "left" : "right"), Oracle(i % 2 ? "left" : "right"));
  }
  EXPECT_EQ(one_slot.hits(), 0u);
}

// Pairs that do not repeat make the memo hash pairs straight away for a
// while; the answers stay the digests, and pairs that repeat are found
// again once it looks them up anew.
TEST(DigestMemo, PairsThatDoNotRepeatAreHashedDirectlyAndStillRight) {
  DigestMemo memo;
  auto expect_pair = [&](const std::string& a, const std::string& b) {
    const Digest full = Oracle(a + " " + b);
    const auto got = memo.OfPair(a, b);
    return std::equal(got.begin(), got.end(), full.begin());
  };
  int wrong = 0;
  const std::uint32_t distinct = DigestMemo::kPairWindow + DigestMemo::kPairsHashedDirectly + 10;
  for (std::uint32_t i = 0; i < distinct; ++i) wrong += !expect_pair(fmt::format("w{}", i), "x");
  EXPECT_EQ(wrong, 0);
  const auto before = memo.hits();
  for (std::uint32_t i = 0; i < 2 * DigestMemo::kPairWindow; ++i) wrong += !expect_pair("same", "pair");
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(memo.hits() - before, DigestMemo::kPairWindow) << "repeating pairs are found again";
}

// Taking a run of words at once answers as asking for each in turn, through
// collisions, evictions, texts too long for a slot, repeats inside the run
// and pairs hashed without a lookup.
TEST(DigestMemo, ARunAtOnceAnswersAsOneByOne) {
  std::vector<std::string> words = {"a", "b", "river", "River", "a", "b", std::string(30, 'x'),
                                    std::string(DigestMemo::kMaxWord, 'y'), std::string(DigestMemo::kMaxWord + 1, 'z'),
                                    std::string(120, 'w'), "", "river", std::string(DigestMemo::kMaxPair - 2, 'p'), "q"};
  for (int i = 0; i < 300; ++i) words.push_back(fmt::format("w{}", i % 97));
  std::vector<std::string_view> views(words.begin(), words.end());
  for (auto [word_slots, pair_slots] : {std::pair<std::size_t, std::size_t>{1, 1}, {4, 4}, {4096, 8192}}) {
    DigestMemo memo(word_slots, pair_slots);
    for (int round = 0; round < 3; ++round) {
      for (std::size_t n : {views.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(fmt::format("slots {} round {} n {}", word_slots, round, n));
        const std::size_t given = std::min(n + 1, views.size());
        std::vector<Digest> digests(n);
        std::vector<DigestMemo::PairDigest> pairs(n);
        memo.OfAll(std::span(views).first(given), n, digests.data(), pairs.data());
        for (std::size_t i = 0; i < n; ++i) {
          EXPECT_EQ(digests[i], Oracle(views[i])) << i;
          if (i + 1 < given) {
            const Digest full = Oracle(words[i] + " " + words[i + 1]);
            EXPECT_TRUE(std::equal(pairs[i].begin(), pairs[i].end(), full.begin())) << i;
          }
        }
        // Without pairs only the words are answered.
        memo.OfAll(std::span(views).first(given), n, digests.data(), nullptr);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(digests[i], Oracle(views[i])) << i;
      }
    }
  }
  // Many distinct pairs switch the memo to hashing pairs directly; a run
  // that crosses the switch still answers each pair.
  DigestMemo memo;
  std::vector<std::string> many;
  for (std::uint32_t i = 0; i < DigestMemo::kPairWindow + 300; ++i) many.push_back(fmt::format("m{}", i));
  std::vector<std::string_view> many_views(many.begin(), many.end());
  std::vector<Digest> digests(many.size());
  std::vector<DigestMemo::PairDigest> pairs(many.size());
  memo.OfAll(many_views, many.size(), digests.data(), pairs.data());
  int wrong = 0;
  for (std::size_t i = 0; i + 1 < many.size(); ++i) {
    const Digest full = Oracle(many[i] + " " + many[i + 1]);
    wrong += !std::equal(pairs[i].begin(), pairs[i].end(), full.begin());
    wrong += digests[i] != Oracle(many[i]);
  }
  EXPECT_EQ(wrong, 0);
}

// Words read where they lie in their text answer as words given alone:
// near its end and past it (fewer bytes left than a key or a block reads),
// pairs that stand in it as "a b" and pairs joined from other separators,
// texts of one and two blocks and too long for a slot, and views that lie
// outside the range given or only partly in it.
TEST(DigestMemo, WordsReadInTheirTextAnswerAsOneByOne) {
  const std::string text = WordsOfEveryLength(" ") + " , x  y\nz " + WordsOfEveryLength(", ") + " q";
  std::vector<std::string_view> views;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == ',' || text[i] == '\n') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != ',' && text[j] != '\n') ++j;
    views.push_back(std::string_view(text).substr(i, j - i));
    i = j;
  }
  views.push_back(std::string_view(text).substr(text.size()));  // empty, at the very end
  const std::string elsewhere = "apart";
  views.insert(views.begin() + 5, elsewhere);
  const std::string_view whole(text);
  for (std::string_view within : {whole, whole.substr(0, whole.size() / 2), whole.substr(7), std::string_view()}) {
    for (auto [word_slots, pair_slots] : {std::pair<std::size_t, std::size_t>{1, 1}, {4096, 8192}}) {
      DigestMemo memo(word_slots, pair_slots);
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(fmt::format("within {} slots {} round {}", within.size(), word_slots, round));
        std::vector<Digest> digests(views.size());
        std::vector<DigestMemo::PairDigest> pairs(views.size());
        memo.OfAll(views, views.size(), digests.data(), pairs.data(), within);
        int wrong = 0;
        for (std::size_t i = 0; i < views.size(); ++i) {
          wrong += digests[i] != Oracle(views[i]);
          if (i + 1 < views.size()) {
            const Digest full = Oracle(std::string(views[i]) + " " + std::string(views[i + 1]));
            wrong += !std::equal(pairs[i].begin(), pairs[i].end(), full.begin());
          }
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
}

// ---- the factory -----------------------------------------------------------

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tolvar-embed-" + NewKsuid());
    fs::create_directories(base_);
    config::testing::SetConfigProvider(
        std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    config::testing::ResetSettingsCache();
    keyring_ = std::make_shared<secrets::MemoryKeyring>();
    secrets::SetDefaultKeyring(keyring_);
    factory_ = NewFactory(config::GetConfigProvider(), Endpoints{.voyage_base_url = server_.base_url(),
                                                                 .openai_base_url = server_.base_url()});
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path base_;
  FakeHttpServer server_;
  std::shared_ptr<secrets::MemoryKeyring> keyring_;
  std::shared_ptr<DefaultFactory> factory_;
};

TEST_F(FactoryTest, ChoosesByTypeAndProvider) {
  EXPECT_EQ(factory_->ListAvailableModels(), BuiltinModels());

  auto voyage = factory_->CreateEmbedder(GetDefaultModel());
  ASSERT_FALSE(voyage);
  EXPECT_EQ(voyage.error().message(), "voyage API key not configured");
  keyring_->SetFailure(Error("locked"));
  EXPECT_EQ(factory_->CreateEmbedder(GetDefaultModel()).error().message(), "voyage API key not configured");
  keyring_->SetFailure(std::nullopt);

  ASSERT_TRUE(secrets::SaveSecret(secrets::kVoyageAccount, kKey));
  voyage = factory_->CreateEmbedder(GetDefaultModel());
  ASSERT_TRUE(voyage) << voyage.error().message();
  EXPECT_NE(dynamic_cast<VoyageEmbedder*>(voyage->get()), nullptr);
  EXPECT_EQ((*voyage)->ModelInfo(), GetDefaultModel());
  EXPECT_EQ((*voyage)->Dimension(), 1024);

  // The key in use is the one stored when the embedder was made.
  ASSERT_TRUE(secrets::SaveSecret(secrets::kVoyageAccount, "pa-later-key-000000000000"));
  server_.Enqueue("POST", "/v1/embeddings", Reply::Text(500, "down"));
  (void)(*voyage)->Embed(Context::Background(), "t", kQuery);
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer " + std::string(kKey));

  auto simple = factory_->CreateEmbedder(Dim("x", 8, "local", "llama.cpp"));
  ASSERT_TRUE(simple);
  EXPECT_NE(dynamic_cast<SimpleEmbedder*>(simple->get()), nullptr);

  auto anthropic = factory_->CreateEmbedder(Dim("voyage-3", 8, "api", "anthropic"));
  ASSERT_FALSE(anthropic);
  EXPECT_EQ(anthropic.error().message(), "Anthropic API key not configured");
  ASSERT_TRUE(secrets::SaveSecret(secrets::kAnthropicAccount, "sk-ant-000"));
  anthropic = factory_->CreateEmbedder(Dim("voyage-3", 8, "api", "anthropic"));
  ASSERT_TRUE(anthropic);
  EXPECT_NE(dynamic_cast<AnthropicEmbedder*>(anthropic->get()), nullptr);

  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(factory_->CreateEmbedder(Dim("e", 8, "api", "openai")).error().message(),
            "OPENAI_API_KEY environment variable not set");
  ::setenv("OPENAI_API_KEY", "sk-env", 1);
  auto openai = factory_->CreateEmbedder(Dim("e", 8, "api", "openai"));
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(openai);
  EXPECT_NE(dynamic_cast<OpenAIEmbedder*>(openai->get()), nullptr);

  EXPECT_EQ(factory_->CreateEmbedder(Dim("e", 8, "api", "cohere")).error().message(),
            "unsupported API provider: cohere");
  EXPECT_EQ(factory_->CreateEmbedder(Dim("e", 8, "remote", "voyage")).error().message(),
            "unsupported model type: remote");
}

TEST_F(FactoryTest, OllamaEmbedderUsesTheSettingsAddress) {
  ASSERT_TRUE(config::UpdateOllamaSettings(true, server_.base_url()));
  auto e = factory_->CreateEmbedder(*GetModelByID("nomic-embed-text"));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_NE(dynamic_cast<OllamaEmbedder*>(e->get()), nullptr);
  server_.Enqueue("POST", "/api/embed", Reply::Text(200, R"({"embeddings":[[0.5]]})"));
  auto v = (*e)->Embed(Context::Background(), "t", kQuery);
  ASSERT_FALSE(v);  // one component where 768 are due
  EXPECT_EQ(v.error().message(), "unexpected embedding dimension: got 1, want 768");
  EXPECT_EQ(server_.Requests().back().body, R"({"model":"nomic-embed-text","input":"t"})");
}

TEST_F(FactoryTest, DownloadWritesAPlaceholderOnce) {
  EXPECT_EQ(factory_->DownloadModel(Context::Background(), "voyage-3.5-lite").error().message(),
            "only local models can be downloaded");
  EXPECT_EQ(factory_->DownloadModel(Context::Background(), "../etc").error().message(), "model not found: ../etc");

  ASSERT_TRUE(factory_->DownloadModel(Context::Background(), "nomic-embed-text"));
  auto path = factory_->GetModelPath("nomic-embed-text");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, base_ / "models/embeddings/nomic-embed-text");
  EXPECT_EQ(ReadFile(*path).value_or(""), "model placeholder");
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  ASSERT_TRUE(WriteFileAtomic(*path, "real weights"));
  ASSERT_TRUE(factory_->DownloadModel(Context::Background(), "nomic-embed-text"));
  EXPECT_EQ(ReadFile(*path).value_or(""), "real weights");

  EXPECT_FALSE(factory_->GetModelPath("../x"));
}

}  // namespace
}  // namespace tolvar::search::embeddings
