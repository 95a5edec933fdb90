// A tool call through the program's MCP client against the official
// TypeScript SDK client, both calling echo of the reference server
// "everything" in the same run (goal: p50 <= 1.5x, p99 <= 2x the SDK's),
// plus a 400 KB echo and connect-plus-handshake time. Prints the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/mcp/client/client.h"
#include "pkg/mcp/protocol/protocol.h"
#include "pkg/mcp/transport/stdio_transport.h"
#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 2000;
constexpr int kConnects = 10;
constexpr int kBigCalls = 20;
constexpr std::size_t kBigSize = 400 * 1024;

const fs::path kPeers = fs::path(TOLVAR_SOURCE_DIR) / "tests/peers";
const std::string kServer = (kPeers / "node_modules/.bin/mcp-server-everything").string();

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Session {
  std::shared_ptr<mcp::transport::Transport> transport;
  std::shared_ptr<mcp::Client> client;
};

Session Connect() {
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  auto t = mcp::transport::NewStdioTransport(kServer, {}, env, "everything", "");
  if (!t) throw std::runtime_error(t.error().message());
  std::shared_ptr<mcp::transport::Transport> transport = std::move(*t);
  auto client = std::make_shared<mcp::Client>(transport, mcp::protocol::NewProtocol(transport));
  if (auto st = client->Connect(Context::Background()); !st) throw std::runtime_error(st.error().message());
  return {transport, client};
}

std::string Echo(mcp::Client& c, std::string message) {
  auto r = c.CallTool(Context::Background(), mcp::ToolCall{.id = "b", .name = "echo", .input = {{"message", message}}});
  if (!r || r->content.empty()) throw std::runtime_error(r ? "empty answer" : r.error().message());
  return r->content[0].text;
}

struct Figures {
  std::vector<double> connect, echo, big;
};

Figures Ours() {
  Figures f;
  for (int i = 0; i < kConnects; ++i) {
    auto t = Clock::now();
    Session s = Connect();
    f.connect.push_back(Ms(Clock::now() - t));
    (void)s.client->Close();
  }
  Session s = Connect();
  for (int i = 0; i < 50; ++i) Echo(*s.client, "warm");
  for (int i = 0; i < kCalls; ++i) {
    auto t = Clock::now();
    Echo(*s.client, fmt::format("call {}", i));
    f.echo.push_back(Ms(Clock::now() - t));
  }
  const std::string big(kBigSize, 'x');
  for (int i = 0; i < kBigCalls; ++i) {
    auto t = Clock::now();
    if (Echo(*s.client, big).back() != 'x') throw std::runtime_error("short answer");
    f.big.push_back(Ms(Clock::now() - t));
  }
  (void)s.client->Close();
  return f;
}

std::vector<double> Numbers(const tolvar::Json& j) {
  std::vector<double> out;
  for (const auto& v : j) out.push_back(v.get<double>());
  return out;
}

Figures Reference() {
  ::setenv("TOLVAR_PEERS_DIR", kPeers.c_str(), 1);
  process::Options o{.program = "node",
                     .args = {(fs::path(TOLVAR_SOURCE_DIR) / "bench/mcp_sdk_client.mjs").string(), kServer,
                              std::to_string(kCalls), std::to_string(kBigSize), std::to_string(kConnects),
                              std::to_string(kBigCalls)}};
  auto run = process::RunAndCapture(Context::Background(), o);
  if (!run || !run->status.Success()) {
    throw std::runtime_error("the SDK client failed: " + (run ? run->err : run.error().message()));
  }
  auto j = tolvar::Json::parse(run->out);
  return {Numbers(j["connect"]), Numbers(j["echo"]), Numbers(j["big"])};
}

void Row(const char* what, double ours, double ref, double goal) {
  double ratio = ours / ref;
  fmt::print("{:<28} ours {:>9.3f} ms   sdk {:>9.3f} ms   ratio {:>5.2f}x{}\n", what, ours, ref, ratio,
             goal > 0 ? fmt::format("   (goal <= {:.1f}x: {})", goal, ratio <= goal ? "met" : "NOT met") : "");
}

}  // namespace

int main() {
  if (!fs::exists(kServer)) {
    std::fprintf(stderr, "%s missing: run scripts/install-deps\n", kServer.c_str());
    return 1;
  }
  try {
    Figures ours = Ours();
    Figures ref = Reference();
    fmt::print("echo of server-everything, {} calls each, same run\n", kCalls);
    Row("echo p50", Percentile(ours.echo, 0.5), Percentile(ref.echo, 0.5), 1.5);
    Row("echo p99", Percentile(ours.echo, 0.99), Percentile(ref.echo, 0.99), 2.0);
    Row("400 KB echo (median)", Percentile(ours.big, 0.5), Percentile(ref.big, 0.5), 0);
    Row("connect + handshake (median)", Percentile(ours.connect, 0.5), Percentile(ref.connect, 0.5), 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
