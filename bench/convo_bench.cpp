// Saving and loading conversations through the store: with an image
// attachment of 1.25, 5 and 20 MB, and of 125, 500 and 2,000 messages
// (x1, x4, x16). A save is compared with a plain durable write of the same
// bytes (goal: <= 1.3x), a load with libyaml's event parse of the same file
// (goal: <= 1.5x); the house budget for a save of the 5 MB attachment is
// 100 ms. Pin the program to two CPUs with taskset to compare runs.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <yaml.h>

#include "bench/paired.h"
#include "bench/picture.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/convo/attachments.h"
#include "pkg/convo/container.h"
#include "pkg/convo/conversation.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/ksuid.h"

namespace {

namespace fs = std::filesystem;
using tolvar::convo::Conversation;
using tolvar::convo::ConversationContainer;

const fs::path& Scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "convo_bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    tolvar::config::testing::SetConfigProvider(
        std::make_unique<tolvar::config::ProductionConfig>(tmpl, tolvar::config::FolderCandidates{}));
    return fs::path(tmpl);
  }();
  return dir;
}

std::shared_ptr<Conversation> Attachment(size_t bytes) {
  Scratch();
  auto c = std::make_shared<Conversation>(tolvar::NewKsuid(), "", nullptr, true);
  const fs::path image = Scratch() / "picture.png";
  if (!tolvar::WriteFileAtomic(image, tolvar::bench::RandomBytes(bytes))) std::abort();
  if (!c->AddUserMessageWithFiles("What is on this picture?", {image.string()})) std::abort();
  c->SetTitle("Benchmark attachment");
  return c;
}

std::shared_ptr<Conversation> Long(int messages) {
  Scratch();
  auto c = std::make_shared<Conversation>(tolvar::NewKsuid(), "", nullptr, true);
  c->SetTitle("Benchmark long");
  for (int i = 0; i < messages; ++i) {
    c->AddUserMessage("Question " + std::to_string(i) + ": some text of a usual length,\nwith \"quotes\" and # marks.");
    c->AddAssistantMessage();
  }
  return c;
}

// The reference for a save: the same bytes written as plainly as a durable
// write can be (fwrite, fsync, rename, fsync of the folder), beside the
// conversation's file: the same folder of the same disk, whose inodes and
// journal the save's own file shares.
void PlainDurableWrite(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.string() + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0 ||
      ::fsync(::fileno(f)) != 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::abort();
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
}

// The reference for a load: libyaml's own event parse of the file, read whole.
void LibyamlEvents(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) std::abort();
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_file(&parser, f);
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) std::abort();
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  std::fclose(f);
}

fs::path SavedPath(const std::shared_ptr<Conversation>& convo) {
  auto path = tolvar::config::GetConversationPath(convo->ID(), "default");
  if (!path) std::abort();
  return *path;
}

bool Compare(const char* what, const std::shared_ptr<Conversation>& convo, int rounds) {
  if (!convo->Save()) std::abort();
  const fs::path saved = SavedPath(convo);
  const std::string bytes = *tolvar::ReadFile(saved);
  const fs::path plain = saved.parent_path() / "plain.yaml";
  ConversationContainer store(nullptr, {});
  const std::string id = convo->ID();
  // The save's own work on the CPU: the same text encoded into kept room.
  const tolvar::convo::ConversationData data = convo->Snapshot();
  std::string encoded;
  tolvar::bench::Comparison save{
      fmt::format("save, {} ({:.1f} MB file)", what, static_cast<double>(bytes.size()) / (1 << 20)),
      {{"fwrite + fsync + rename + folder fsync (reference)", [&] { PlainDurableWrite(plain, bytes); }},
       {"Conversation::Save", [&] {
          if (!convo->Save()) std::abort();
        }, 1.3},
       {"of it: the YAML encoding alone (CPU)", [&] {
          tolvar::convo::EncodeConversationYAML(data, encoded);
          benchmark::DoNotOptimize(encoded);
        }}}};
  tolvar::bench::Comparison load{
      fmt::format("load, {}", what),
      {{"libyaml event parse of the file (reference)", [&] { LibyamlEvents(saved); }},
       {"ConversationContainer::LoadConversation", [&] {
          auto loaded = store.LoadConversation(id, "default");
          if (!loaded) std::abort();
          benchmark::DoNotOptimize(loaded);
        }, 1.5}}};
  bool met = tolvar::bench::RunPaired(save, rounds);
  std::printf("  house budget of a save: 100 ms; median %.2f ms\n", save.sides[1].Median());
  met = tolvar::bench::RunPaired(load, rounds) && met;
  return met;
}

}  // namespace

// An argument runs only the cases whose name holds it ("messages").
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // CONVO_BENCH_ROUNDS: fewer rounds, for a profiler's run.
  const char* rounds_env = std::getenv("CONVO_BENCH_ROUNDS");
  const int fixed_rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 0;
  bool met = true;
  for (size_t kib : {1280, 5120, 20480}) {
    const std::string name = fmt::format("{:.2f} MB attachment", kib / 1024.0);
    if (name.find(only) != std::string::npos) met = Compare(name.c_str(), Attachment(kib << 10), fixed_rounds ? fixed_rounds : 41) && met;
  }
  for (int messages : {125, 500, 2000}) {
    const std::string name = fmt::format("{} messages", messages);
    if (name.find(only) != std::string::npos) met = Compare(name.c_str(), Long(messages / 2), fixed_rounds ? fixed_rounds : 301) && met;
  }
  fs::remove_all(Scratch());
  return met ? 0 : 1;
}
