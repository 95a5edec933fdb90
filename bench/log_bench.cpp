// The application log over one long conversation: turns of 50 KB Ollama
// answers from a local server through the real turn (the conversation
// store's StreamingConversationWithOptions, the runner, the Ollama client),
// the log in the data folder as the program keeps it. Every turn sends the
// whole history, so the bodies sent grow with the square of the
// conversation; the log must not. Its size (all its files) is taken after
// 12, 50 and 200 turns (x1, x4, x16), beside the request bodies sent, which
// is what a log holding whole bodies held. Goal: at most 20 MB after 200
// turns. Then one turn with a 20 MB attachment and 15 more after it.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/picture.h"
#include "pkg/aimaker/aimaker.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/convo/container.h"
#include "platform/desktop/emitter.h"
#include "pkg/logger/logger.h"
#include "pkg/tool_source/empty_collection.h"
#include "pkg/ollama_api/client.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"
#include "tests/support/fake_http_server.h"

namespace {

using namespace tolvar;
namespace fs = std::filesystem;

constexpr std::size_t kAnswerBytes = 50 * 1000;
constexpr double kGoalMB = 20;

class OllamaMaker final : public aimaker::AIMaker {
 public:
  explicit OllamaMaker(std::string base_url) : base_url_(std::move(base_url)) {}
  Result<aimaker::ClientPtr> CreateAIClient(std::string_view, aimaker::LoggerPtr logger) override {
    return aimaker::ClientPtr(std::make_unique<ollama_api::Client>(
        ollama_api::ClientOptions{.base_url = base_url_, .model = "llama3.2"}, std::move(logger)));
  }
  Result<aimaker::ClientPtr> CreateLightAIClient(aimaker::LoggerPtr) override { return Fail("no titles here"); }
  std::vector<aimaker::ModelInfo> GetModels() override { return {}; }

 private:
  std::string base_url_;
};

// The page: records are dropped.
class NoPage final : public desktop::EventEmitter {
 public:
  void Emit(const std::string&, const Json&) override {}
  void EmitWritten(const std::string&, const ValueWriter&) override {}
  void EmitJoined(const std::string&, std::span<const std::string_view>) override {}
};

// An answer of about kAnswerBytes in lines of 1,000 characters of prose.
std::string AnswerBody() {
  std::string words = "The log keeps what the turn did, not the whole history it sent again. ";
  std::string piece;
  while (piece.size() < 1000) piece += words;
  piece.resize(1000);
  std::string body;
  for (std::size_t sent = 0; sent < kAnswerBytes; sent += piece.size()) {
    body += R"({"model":"llama3.2","created_at":"2025-01-10T09:00:00.1Z","message":{"role":"assistant","content":")" +
            piece + R"("},"done":false})" + "\n";
  }
  body += R"({"model":"llama3.2","created_at":"2025-01-10T09:00:00.5Z","message":{"role":"assistant","content":""},)"
          R"("done_reason":"stop","done":true,"prompt_eval_count":26,"eval_count":298})"
          "\n";
  return body;
}

double LogMB(const fs::path& data) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "logs", ec)) {
    if (e.path().filename().string().starts_with("application.log")) total += e.file_size(ec);
  }
  return static_cast<double>(total) / 1e6;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "log_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path data = tmpl;
  config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(data.string(), config::FolderCandidates{}));
  if (auto st = logger::InitializeLogging(config::GetApplicationLogFilePath()); !st) return 1;

  fake_http::FakeHttpServer server;
  server.KeepBodies(false);
  std::atomic<std::uint64_t> sent{0};
  const std::string answer = AnswerBody();
  server.SetHandler("POST", "/api/chat", [&](const fake_http::RecordedRequest& req) {
    sent += req.body.size();
    fake_http::Reply r = fake_http::Reply::Text(200, answer, "application/x-ndjson");
    r.chunked = true;
    return r;
  });
  convo::ConversationContainer store(
      std::make_shared<tool_source::EmptyMCPCollection>(),
      convo::TurnServices{.clients = std::make_shared<OllamaMaker>(server.base_url()), .load_project = nullptr});
  NoPage page;
  auto turn = [&](const std::string& id, convo::ConversationRequest request) {
    request.model_name = "ollama/llama3.2";
    auto result = store.StreamingConversationWithOptions(Context::Background(), &page, id, request, "");
    if (!result) {
      std::fprintf(stderr, "turn failed: %s\n", result.error().what());
      std::exit(1);
    }
  };

  std::printf("Application log over one conversation of %zu KB Ollama answers (data folder %s)\n",
              kAnswerBytes / 1000, data.c_str());
  std::printf("  %6s %16s %18s %12s\n", "turns", "log MB (all files)", "request bodies MB", "log/bodies");
  const std::string id = NewKsuid();
  bool met = true;
  int done = 0;
  for (int checkpoint : {12, 50, 200}) {
    for (; done < checkpoint; ++done) turn(id, {.message = fmt::format("Question {}: tell me more.", done)});
    const double log_mb = LogMB(data);
    const double sent_mb = static_cast<double>(sent.load()) / 1e6;
    std::printf("  %6d %18.2f %18.1f %12.4f", done, log_mb, sent_mb, log_mb / sent_mb);
    if (checkpoint == 200) {
      std::printf("  goal <= %.0f MB: %s", kGoalMB, log_mb <= kGoalMB ? "met" : "MISSED");
      met = log_mb <= kGoalMB;
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  // A 20 MB picture in a new conversation, then 15 turns that send it again.
  const fs::path picture = data / "picture.png";
  if (!WriteFileAtomic(picture, bench::RandomBytes(20 << 20))) return 1;
  const double before = LogMB(data);
  const std::uint64_t sent_before = sent.load();
  const std::string with_picture = NewKsuid();
  turn(with_picture, {.message = "What is on this picture?", .file_paths = {picture.string()}});
  for (int i = 0; i < 15; ++i) turn(with_picture, {.message = fmt::format("And {}?", i)});
  std::printf("  20 MB attachment and 15 turns after it: the log grew by %.2f MB for %.0f MB of request bodies\n",
              LogMB(data) - before, static_cast<double>(sent.load() - sent_before) / 1e6);

  logger::CloseLogging();
  std::error_code ec;
  fs::remove_all(data, ec);
  return met ? 0 : 1;
}
