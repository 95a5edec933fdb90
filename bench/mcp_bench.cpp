// A tool call as a chat turn makes it (the tool collection routing the
// model's "everything_echo" to echo of the reference server "everything")
// against the official TypeScript SDK client calling the same echo, in the
// same run, the sides taking turns round by round in a shuffled order
// (goal: p50 <= 1.5x, p99 <= 2x the SDK's). Our MCP client alone, a 400 KB
// echo (goal <= 1.3x) and connect-plus-handshake (from the start of the
// server to initialised, as the SDK's side is timed, goal <= 1.3x; the
// close after it is shown apart) are shown beside. The SDK client is the reference as it is what a
// user's own tool-server client is written with. Prints the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/child_lines.h"
#include "pkg/aiclient/message.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/mcp/client/client.h"
#include "pkg/mcp/protocol/protocol.h"
#include "pkg/mcp/transport/stdio_transport.h"
#include "pkg/mcp_collection/collection.h"
#include "pkg/secrets/keyring.h"
#include "pkg/secrets/secrets.h"
#include "pkg/utils/ksuid.h"
#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 40;
constexpr int kCallsPerRound = 50;
constexpr int kConnectRounds = 10;
constexpr int kBigRounds = 20;
constexpr std::size_t kBigSize = 400 * 1024;

const fs::path kPeers = fs::path(TOLVAR_SOURCE_DIR) / "tests/peers";
const std::string kServer = (kPeers / "node_modules/.bin/mcp-server-everything").string();

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::vector<std::string> ServerEnv() {
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

struct Session {
  std::shared_ptr<mcp::transport::Transport> transport;
  std::shared_ptr<mcp::client::Client> client;
};

Session Connect() {
  auto t = mcp::transport::NewStdioTransport(kServer, {}, ServerEnv(), "everything", "");
  if (!t) throw std::runtime_error(t.error().message());
  std::shared_ptr<mcp::transport::Transport> transport = std::move(*t);
  auto client = std::make_shared<mcp::client::Client>(transport, mcp::protocol::NewProtocol(transport));
  if (auto st = client->Connect(Context::Background()); !st) throw std::runtime_error(st.error().message());
  return {transport, client};
}

std::string Echo(mcp::client::Client& c, std::string message) {
  auto r = c.CallTool(Context::Background(), tool_call::ToolCall{.id = "b", .name = "echo", .input = {{"message", message}}});
  if (!r || r->content.empty()) throw std::runtime_error(r ? "empty answer" : r.error().message());
  return r->content[0].text;
}

// The turn's tool path: the collection over the program's own server
// definition, called as the runner calls it.
class TurnPath {
 public:
  TurnPath() {
    base_ = fs::temp_directory_path() / ("mcp_bench-" + NewKsuid());
    fs::create_directories(base_);
    config::testing::SetConfigProvider(
        std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());
    auto c = mcp_collection::NewMCPCollection();
    if (!c) throw std::runtime_error(c.error().message());
    collection_ = *c;
    std::map<std::string, std::string> env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    auto st = collection_->CreateAndStartExternalServer(
        "everything", {.name = "Everything", .command = kServer, .env_variables = env});
    if (!st) throw std::runtime_error(st.error().message());
    collection_->RegisterExchangeContext("bench-exchange", "bench-conversation", "default");
  }
  ~TurnPath() {
    collection_->UnregisterExchangeContext("bench-exchange");
    collection_->StopAllServers();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::string Echo(const std::string& message) {
    const aiclient::ToolCall call{"toolu_bench", "function", "everything_echo", Json{{"message", message}}};
    auto r = collection_->ExecuteTool(Context::Background(), aiclient::ToJson(call), "bench-exchange");
    if (!r) throw std::runtime_error(r.error().message());
    std::string text = r->is_string() ? r->get<std::string>() : DumpJson(*r);
    if (text.find(message.substr(0, 16)) == std::string::npos) throw std::runtime_error("echo lost: " + text);
    return text;
  }

 private:
  fs::path base_;
  std::shared_ptr<mcp_collection::MCPCollection> collection_;
};

// The SDK client as a child that takes one command per line.
class SdkClient {
 public:
  SdkClient() {
    ::setenv("TOLVAR_PEERS_DIR", kPeers.c_str(), 1);
    process::Options o{.program = "node",
                       .args = {(fs::path(TOLVAR_SOURCE_DIR) / "bench/mcp_sdk_client.mjs").string(), kServer}};
    auto p = process::Process::Spawn(o);
    if (!p) throw std::runtime_error("the SDK client did not start: " + p.error().message());
    proc_ = std::move(*p);
    if (!ReadLine().contains("ready")) throw std::runtime_error("the SDK client did not get ready");
  }
  ~SdkClient() {
    (void)proc_->Write(Context::Background(), "quit\n");
    proc_->CloseStdin();
    (void)proc_->Wait(Context::Background());
  }

  std::vector<double> Run(const std::string& command) {
    if (auto st = proc_->Write(Context::Background(), command + "\n"); !st) throw std::runtime_error(st.error().message());
    auto j = Json::parse(ReadLine());
    std::vector<double> out;
    for (const auto& v : j) out.push_back(v.get<double>());
    return out;
  }

 private:
  std::string ReadLine() {
    auto line = bench::NextLine(*proc_, buf_);
    if (!line) throw std::runtime_error("the SDK client ended");
    return *line;
  }

  std::unique_ptr<process::Process> proc_;
  std::string buf_;
};

struct Side {
  std::string name;
  std::function<std::vector<double>()> round;
  std::vector<double> ms{};
};

// Rounds in a shuffled order (fixed seed), so load that comes and goes
// falls on every side alike.
void Alternate(std::vector<Side>& sides, int rounds) {
  std::vector<std::size_t> order(sides.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 shuffle(20261216);
  for (int r = 0; r < rounds; ++r) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (std::size_t k : order) {
      auto ms = sides[k].round();
      sides[k].ms.insert(sides[k].ms.end(), ms.begin(), ms.end());
    }
  }
}

bool Row(const std::string& what, const std::vector<double>& ours, const std::vector<double>& ref, double p, double goal) {
  const double o = Percentile(ours, p), s = Percentile(ref, p), ratio = o / s;
  fmt::print("  {:<44} ours {:>8.3f} ms   sdk {:>8.3f} ms   ratio {:>5.2f}x{}\n", what, o, s, ratio,
             goal > 0 ? fmt::format("   goal <= {:.1f}x: {}", goal, ratio <= goal ? "met" : "MISSED") : "");
  return goal <= 0 || ratio <= goal;
}

template <class F>
std::vector<double> Timed(int n, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    f(i);
    out.push_back(Ms(Clock::now() - t));
  }
  return out;
}

}  // namespace

int main() {
  if (!fs::exists(kServer)) {
    std::fprintf(stderr, "%s missing: run scripts/install-deps\n", kServer.c_str());
    return 1;
  }
  try {
    SdkClient sdk;
    TurnPath turn;
    Session alone = Connect();
    for (int i = 0; i < 50; ++i) {
      turn.Echo("warm");
      Echo(*alone.client, "warm");
    }
    int seq = 0;
    std::vector<Side> echo{
        {"sdk", [&] { return sdk.Run(fmt::format("echo {}", kCallsPerRound)); }},
        {"turn", [&] { return Timed(kCallsPerRound, [&](int) { turn.Echo(fmt::format("call {}", ++seq)); }); }},
        {"client", [&] { return Timed(kCallsPerRound, [&](int) { Echo(*alone.client, fmt::format("call {}", ++seq)); }); }},
    };
    Alternate(echo, kRounds);
    // MCP_BENCH_BIG="100,400,1600" (KB) shows how a large echo grows; the
    // goal is the one of 400 KB.
    std::vector<std::size_t> big_sizes;
    if (const char* env = std::getenv("MCP_BENCH_BIG")) {
      std::stringstream in(env);
      for (std::string part; std::getline(in, part, ',');) big_sizes.push_back(std::stoul(part) * 1024);
    }
    if (big_sizes.empty()) big_sizes = {kBigSize};
    std::vector<std::vector<Side>> larges;
    for (std::size_t size : big_sizes) {
      const std::string big(size, 'x');
      std::vector<Side> large{
          {"sdk", [&] { return sdk.Run(fmt::format("big 1 {}", size)); }},
          {"turn", [&] { return Timed(1, [&](int) { turn.Echo(big); }); }},
          {"client", [&] { return Timed(1, [&](int) { Echo(*alone.client, big); }); }},
      };
      Alternate(large, kBigRounds);
      larges.push_back(std::move(large));
    }
    // From the start to initialised, as the SDK's side is timed; the close
    // after it is timed apart.
    std::vector<double> close_ms;
    std::vector<Side> connect{
        {"sdk", [&] { return sdk.Run("connect 1"); }},
        {"ours", [&] {
           auto t = Clock::now();
           Session s = Connect();
           const double ms = Ms(Clock::now() - t);
           t = Clock::now();
           (void)s.client->Close();
           close_ms.push_back(Ms(Clock::now() - t));
           return std::vector<double>{ms};
         }},
    };
    Alternate(connect, kConnectRounds);

    fmt::print("echo of server-everything, {} calls per side in {} alternated rounds\n", kRounds * kCallsPerRound,
               kRounds);
    bool met = Row("turn's tool path (collection) p50", echo[1].ms, echo[0].ms, 0.5, 1.5);
    met = Row("turn's tool path (collection) p99", echo[1].ms, echo[0].ms, 0.99, 2.0) && met;
    Row("MCP client alone p50", echo[2].ms, echo[0].ms, 0.5, 0);
    Row("MCP client alone p99", echo[2].ms, echo[0].ms, 0.99, 0);
    for (std::size_t k = 0; k < big_sizes.size(); ++k) {
      const auto& large = larges[k];
      const std::size_t kb = big_sizes[k] / 1024;
      met = Row(fmt::format("{} KB echo through the collection (median)", kb), large[1].ms, large[0].ms, 0.5,
                big_sizes[k] == kBigSize ? 1.3 : 0) && met;
      Row(fmt::format("{} KB echo, MCP client alone (median)", kb), large[2].ms, large[0].ms, 0.5, 0);
    }
    met = Row("connect + handshake (median)", connect[1].ms, connect[0].ms, 0.5, 1.3) && met;
    fmt::print("  close after connecting (median)              ours {:>8.3f} ms\n", Percentile(close_ms, 0.5));
    (void)alone.client->Close();
    return met ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_bench: %s\n", e.what());
    return 1;
  }
}
