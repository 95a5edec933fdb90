#include "pkg/convo/conversation.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/aiclient/yaml_fields.h"
#include "pkg/config/config_provider.h"
#include "pkg/convo/marker.h"
#include "pkg/logger/logger.h"
#include "pkg/mru/mru.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/grow_ahead.h"
#include "pkg/utils/ksuid.h"
#include "platform/yaml/yaml.h"

namespace tolvar::convo {

namespace {

using aiclient::YamlFields;
using yaml::Node;

constexpr std::string_view kDefaultProject = "default";

std::string OrDefault(std::string project_id) {
  return project_id.empty() ? std::string(kDefaultProject) : project_id;
}

Json UsageValue(const aiwrapper::Usage& u) {
  return Json{{"input_tokens", u.input_tokens}, {"output_tokens", u.output_tokens}};
}

Json MessageValue(const Message& m) {
  Json j{{"role", m.role}, {"content", m.content.ToJsonValue()}};
  if (!m.model.empty()) j["model"] = m.model;
  if (m.usage) j["usage"] = UsageValue(*m.usage);
  if (!m.tool_usage.empty()) {
    Json list = Json::array();
    for (const auto& t : m.tool_usage) list.push_back(aiwrapper::ToJson(t));
    j["tool_usage"] = std::move(list);
  }
  if (!m.exchange_id.empty()) j["exchange_id"] = m.exchange_id;
  return j;
}

Json ConversationValue(const ConversationData& d) {
  Json j{{"id", d.id}, {"title", d.title}};
  if (!d.project_id.empty()) j["project_id"] = d.project_id;
  Json history = Json::array();
  for (const auto& m : d.message_history) history.push_back(MessageValue(m));
  j["message_history"] = std::move(history);
  return j;
}

// The file's form straight from the record: the text yaml::Emit gives for
// the page's form with each content as ToYamlValue, without building it.
void WriteUsage(yaml::Emitter& out, const aiwrapper::Usage& u) {
  out.BeginMapping();
  out.Key("input_tokens");
  out.Int(u.input_tokens);
  out.Key("output_tokens");
  out.Int(u.output_tokens);
  out.End();
}

void WriteMessage(yaml::Emitter& out, const Message& m) {
  out.BeginMapping();
  out.Member("role", m.role);
  out.Key("content");
  m.content.WriteYaml(out);
  if (!m.model.empty()) {
    out.Member("model", m.model);
  }
  if (m.usage) {
    out.Key("usage");
    WriteUsage(out, *m.usage);
  }
  if (!m.tool_usage.empty()) {
    out.Key("tool_usage");
    out.BeginSequence();
    for (const auto& t : m.tool_usage) out.Value(aiwrapper::ToJson(t));
    out.End();
  }
  if (!m.exchange_id.empty()) {
    out.Member("exchange_id", m.exchange_id);
  }
  out.End();
}

// Room for the text in one allocation: the strings plus their keys and
// indents; counted no further than `enough`.
size_t SizeHint(const ConversationData& d, size_t enough = SIZE_MAX) {
  size_t n = 128 + d.title.size();
  for (const Message& m : d.message_history) {
    if (n >= enough) return enough;
    n += 96 + m.model.size() + m.exchange_id.size();
    for (const auto& b : m.content.content) {
      if (const auto* t = std::get_if<aiclient::TextContent>(&b)) n += 48 + t->text.size() + t->text.size() / 8;
      else if (const auto* i = std::get_if<aiclient::ImageContent>(&b)) n += 96 + i->source.data.size();
      else if (const auto* f = std::get_if<aiclient::DocumentContent>(&b)) n += 96 + f->source.data.size();
      else n += 256;
    }
  }
  return std::min(n, enough);
}

Status ReadInt64(const Node& n, std::int64_t& out) {
  auto v = yaml::AsInt(n, "int64");
  if (!v) return Fail(std::move(v.error()));
  out = *v;
  return Ok();
}

template <class T, class Read>
Status ReadList(const Node& n, std::vector<T>& out, Read read) {
  if (!n.IsSequence()) return Fail(yaml::UnmarshalError(n, "list"));
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    T value;
    if (Status s = read(item, value); !s) return s;
    out.push_back(std::move(value));
  }
  return Ok();
}

Status ReadUsage(const Node& n, aiwrapper::Usage& out) {
  YamlFields f(n, "Usage");
  f.Field("input_tokens", [&](const Node& v) { return ReadInt64(v, out.input_tokens); });
  f.Field("output_tokens", [&](const Node& v) { return ReadInt64(v, out.output_tokens); });
  return f.status();
}

Status ReadToolUsage(const Node& n, aiwrapper::ToolUsage& out) {
  YamlFields f(n, "ToolUsage");
  f.Str("tool_id", out.tool_id).Str("tool_name", out.tool_name).Str("operation_type", out.operation_type);
  f.Field("input_tokens", [&](const Node& v) { return ReadInt64(v, out.input_tokens); });
  f.Field("output_tokens", [&](const Node& v) { return ReadInt64(v, out.output_tokens); });
  return f.status();
}

Status ReadMessage(const Node& n, Message& out) {
  YamlFields f(n, "Message");
  f.Str("role", out.role);
  f.Field("content", [&](const Node& v) { return out.content.FromYamlNode(v); });
  f.Str("model", out.model);
  f.Field("usage", [&](const Node& v) {
    aiwrapper::Usage u;
    if (Status s = ReadUsage(v, u); !s) return s;
    out.usage = u;
    return Ok();
  });
  f.Field("tool_usage", [&](const Node& v) { return ReadList(v, out.tool_usage, ReadToolUsage); });
  f.Str("exchange_id", out.exchange_id);
  return f.status();
}

// The usual file read straight from libyaml's events, without a tree: each
// part of the usual shape is read here, any other part is built as a node
// at its place and read by the functions above. It gives up (false) where
// the tree's reading could differ: an unknown, repeated or decorated key, an
// anchor or tag on a record or list, any error (the tree's reading then
// gives the error). Depths are the tree's: root 0, messages 2, blocks 4.
using Ev = yaml::EventReader::Kind;

bool IsPlainNull(bool plain, std::string_view text) { return plain && yaml::ResolvePlain(text) == "!!null"; }

// A Str field: a null leaves `out` as it is.
bool FastStr(yaml::EventReader& r, int depth, std::string& out) {
  if (r.kind() == Ev::kScalar && !r.Decorated()) {
    std::string_view text = r.Text();
    if (!IsPlainNull(r.Plain(), text)) out.assign(text);
    return true;
  }
  auto node = r.Build(depth);
  if (!node) return false;
  if (node->IsNull()) return true;
  auto text = yaml::AsString(*node);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// A Field: `read` gets the node unless it is null.
template <class Read>
bool FastNode(yaml::EventReader& r, int depth, Read read) {
  auto node = r.Build(depth);
  if (!node) return false;
  return node->IsNull() || static_cast<bool>(read(*node));
}

// A text block of keys type and text only, at the mapping's start; anything
// else is built as a node and decoded as one.
bool FastBlock(yaml::EventReader& r, std::vector<aiclient::Block>& out) {
  r.Keep();
  bool flat = true;
  for (;;) {
    if (!r.Next()) return false;
    const Ev kind = r.kind();
    r.Keep();
    if (kind == Ev::kMappingEnd) break;
    if (kind != Ev::kScalar || r.Decorated()) {
      flat = false;
      break;
    }
  }
  const size_t kept = r.KeptCount();  // start, key, value, ..., end
  size_t type_at = 0;
  size_t text_at = 0;
  if (flat) {
    for (size_t k = 1; k + 1 < kept; k += 2) {
      const std::string_view key = r.KeptRaw(k);
      if (key == "type" && type_at == 0) type_at = k;
      else if (key == "text" && text_at == 0) text_at = k;
      else flat = false;
    }
    flat = flat && type_at != 0 && r.KeptRaw(type_at + 1) == "text";
  }
  if (!flat) {
    r.Rewind();
    auto node = r.Build(4);
    if (!node) return false;
    auto block = aiclient::BlockFromYamlNode(*node);
    if (!block) return false;
    out.push_back(std::move(*block));
    return true;
  }
  aiclient::TextContent b;
  for (size_t k = 1; k + 1 < kept; ++k) {
    const std::string_view text = r.KeptText(k);
    if (k == text_at + 1 && text_at != 0 && !IsPlainNull(r.KeptPlain(k), text)) {
      b.text.assign(text);
    }
  }
  r.Forget();
  out.push_back(std::move(b));
  return true;
}

bool FastContent(yaml::EventReader& r, aiclient::ContentBlocks& out) {
  if (r.kind() != Ev::kSequenceStart || r.Decorated()) {
    return FastNode(r, 3, [&](const Node& v) { return out.FromYamlNode(v); });
  }
  std::vector<aiclient::Block> blocks;
  for (;;) {
    if (!r.Next()) return false;
    if (r.kind() == Ev::kSequenceEnd) break;
    if (r.kind() == Ev::kMappingStart && !r.Decorated()) {
      if (!FastBlock(r, blocks)) return false;
      continue;
    }
    auto node = r.Build(4);
    if (!node) return false;
    auto block = aiclient::BlockFromYamlNode(*node);
    if (!block) return false;
    blocks.push_back(std::move(*block));
  }
  out.AssignDecoded(std::move(blocks));
  return true;
}

// Walks the members of a mapping whose start was read, each key among
// `keys` and at most once: `member(k)` reads the value of keys[k], the
// reader at its first event. True at the mapping's end; false to give up,
// at any other key or when `member` does.
template <size_t N, typename F>
bool FastMembers(yaml::EventReader& r, const std::string_view (&keys)[N], F&& member) {
  unsigned seen = 0;
  for (;;) {
    if (!r.Next()) return false;
    if (r.kind() == Ev::kMappingEnd) return true;
    if (r.kind() != Ev::kScalar || r.Decorated()) return false;
    const std::string_view text = r.Text();
    size_t k = 0;
    while (k < N && text != keys[k]) ++k;
    if (k == N || (seen & (1u << k)) != 0) return false;
    seen |= 1u << k;
    if (!r.Next() || !member(k)) return false;
  }
}

bool FastMessage(yaml::EventReader& r, Message& m) {
  static constexpr std::string_view kKeys[] = {"role", "content", "model", "usage", "tool_usage", "exchange_id"};
  return FastMembers(r, kKeys, [&](size_t key) {
    switch (key) {
      case 0:
        return FastStr(r, 3, m.role);
      case 1:
        return FastContent(r, m.content);
      case 2:
        return FastStr(r, 3, m.model);
      case 3:
        return FastNode(r, 3, [&](const Node& v) {
          aiwrapper::Usage u;
          if (Status s = ReadUsage(v, u); !s) return s;
          m.usage = u;
          return Ok();
        });
      case 4:
        return FastNode(r, 3, [&](const Node& v) { return ReadList(v, m.tool_usage, ReadToolUsage); });
      default:
        return FastStr(r, 3, m.exchange_id);
    }
  });
}

bool FastHistory(yaml::EventReader& r, std::vector<Message>& out) {
  if (r.kind() != Ev::kSequenceStart || r.Decorated()) {
    return FastNode(r, 1, [&](const Node& v) { return ReadList(v, out, ReadMessage); });
  }
  for (;;) {
    if (!r.Next()) return false;
    if (r.kind() == Ev::kSequenceEnd) return true;
    Message& m = out.emplace_back();
    if (r.kind() == Ev::kMappingStart && !r.Decorated()) {
      if (!FastMessage(r, m)) return false;
      continue;
    }
    auto node = r.Build(2);
    if (!node || !ReadMessage(*node, m)) return false;
  }
}

bool FastDecode(std::string_view text, ConversationData& d) {
  static constexpr std::string_view kKeys[] = {"id", "title", "project_id", "message_history"};
  yaml::EventReader r(text);
  // stream start, document start, the root mapping
  if (!r.Next() || !r.Next() || r.kind() != Ev::kDocumentStart || !r.Next()) return false;
  if (r.kind() != Ev::kMappingStart || r.Decorated()) return false;
  const bool members = FastMembers(r, kKeys, [&](size_t key) {
    switch (key) {
      case 0:
        return FastStr(r, 1, d.id);
      case 1:
        return FastStr(r, 1, d.title);
      case 2:
        return FastStr(r, 1, d.project_id);
      default:
        return FastHistory(r, d.message_history);
    }
  });
  return members && r.Complete();
}

}  // namespace

const std::string_view kDefaultToolUsePrompt =
    "You have access to various tools that can help you assist the user. Remember:\n"
    "- Your primary purpose is to be a helpful AI assistant - use your knowledge directly for general questions\n"
    "- Tools are optional resources - only use them when specifically needed for a requested task\n"
    "- When tools are needed, choose the most appropriate one without over-analyzing the options\n"
    "- Focus on providing direct, efficient responses that best serve the user's needs";

const std::string_view kDefaultFormattingPrompt =
    "Format your responses using Markdown syntax for rich text formatting. Use Markdown elements like headers, "
    "lists, code blocks, emphasis, and tables as appropriate.";

std::string EncodeConversationYAML(const ConversationData& data) {
  std::string text;
  EncodeConversationYAML(data, text);
  return text;
}

void EncodeConversationYAML(const ConversationData& data, std::string& text) {
  EncodeConversationYAML(data, text, nullptr);
}

void EncodeConversationYAML(const ConversationData& data, std::string& text,
                            const std::function<void(std::string_view)>& sink) {
  // Pieces of this size keep the disk busy from the start of a long save.
  constexpr size_t kPiece = 128 << 10;
  yaml::Emitter out(std::move(text));
  if (sink) {
    out.Reserve(SizeHint(data, 2 * kPiece));
    out.DrainInto(sink, kPiece);
  } else {
    out.Reserve(SizeHint(data));
  }
  out.BeginMapping();
  out.Key("id");
  out.String(data.id);
  out.Key("title");
  out.String(data.title);
  if (!data.project_id.empty()) {
    out.Key("project_id");
    out.String(data.project_id);
  }
  out.Key("message_history");
  out.BeginSequence();
  for (const Message& m : data.message_history) WriteMessage(out, m);
  out.End();
  out.End();
  text = out.Finish();
}

namespace {

Result<ConversationData> Decode(std::string_view text, bool events_first) {
  ConversationData d;
  if (!events_first || !FastDecode(text, d)) {
    d = ConversationData{};
    auto node = yaml::Parse(text);
    if (!node) return Fail(std::move(node.error()));
    YamlFields f(*node, "Conversation");
    f.Str("id", d.id).Str("title", d.title).Str("project_id", d.project_id);
    f.Field("message_history", [&](const Node& v) { return ReadList(v, d.message_history, ReadMessage); });
    if (!f.status()) return Fail(f.status().error());
  }
  // Ids name files: one read from a file is checked before any path is made of it.
  if (Status s = CheckPathComponent("conversation id", d.id); !s) return Fail(std::move(s.error()));
  if (!d.project_id.empty()) {
    if (Status s = CheckPathComponent("project id", d.project_id); !s) return Fail(std::move(s.error()));
  }
  return d;
}

}  // namespace

Result<ConversationData> DecodeConversationYAML(std::string_view text) { return Decode(text, true); }
Result<ConversationData> internal::DecodeConversationTree(std::string_view text) { return Decode(text, false); }

Json ToJson(const Message& message) { return MessageValue(message); }
Json ToJson(const ConversationData& data) { return ConversationValue(data); }

Result<ConversationRequest> ConversationRequestFromJson(const Json& value) {
  if (!value.is_object()) return Fail("invalid conversation request: expected an object");
  ConversationRequest r;
  try {
    if (auto it = value.find("message"); it != value.end() && !it->is_null()) r.message = it->get<std::string>();
    if (auto it = value.find("file_paths"); it != value.end() && !it->is_null()) {
      r.file_paths = it->get<std::vector<std::string>>();
    }
    if (auto it = value.find("model_name"); it != value.end() && !it->is_null()) r.model_name = it->get<std::string>();
  } catch (const Json::exception& e) {
    return Failf("invalid conversation request: {}", e.what());
  }
  return r;
}

std::string FallbackTitle() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("Conversation {} {}, {:02}:{:02}", kMonths[local.tm_mon], local.tm_mday, local.tm_hour,
                     local.tm_min);
}

Conversation::Conversation(std::string id, std::string project_id,
                           std::shared_ptr<tool_source::IMCPServer> tool_source, bool saveable,
                           TurnServices services)
    : mcp_server_(tool_source), services_(CompleteTurnServices(std::move(services))) {
  data_.id = id.empty() ? NewKsuid() : std::move(id);
  data_.project_id = OrDefault(std::move(project_id));
  InitializeConversation(std::move(tool_source), saveable);
}

Conversation::Conversation(ConversationData data, std::shared_ptr<tool_source::IMCPServer> tool_source,
                           bool saveable, TurnServices services)
    : data_(std::move(data)), services_(CompleteTurnServices(std::move(services))) {
  data_.project_id = OrDefault(std::move(data_.project_id));
  InitializeConversation(std::move(tool_source), saveable);
}

void Conversation::InitializeConversation(std::shared_ptr<tool_source::IMCPServer> tool_source, bool saveable) {
  if (tool_source) mcp_server_ = std::move(tool_source);
  saveable_ = saveable;
  auto archiver = convo_archiver::CreateDefaultArchiver();
  if (!archiver) {
    TLOG("WARNING: Failed to create conversation archiver: {}", archiver.error());
    return;
  }
  archiver->SetConversationID(data_.id);
  archiver_ = std::make_shared<convo_archiver::FileArchiver>(std::move(*archiver));
}

std::string Conversation::ID() const {
  std::lock_guard lock(state_mu_);
  return data_.id;
}
std::string Conversation::Title() const {
  std::lock_guard lock(state_mu_);
  return data_.title;
}
std::string Conversation::ProjectID() const {
  std::lock_guard lock(state_mu_);
  return data_.project_id;
}
void Conversation::SetTitle(std::string title) {
  std::lock_guard lock(state_mu_);
  data_.title = std::move(title);
  ++revision_;
}
void Conversation::SetProjectID(std::string project_id) {
  std::lock_guard lock(state_mu_);
  data_.project_id = std::move(project_id);
  ++revision_;
}
ConversationData Conversation::Snapshot() const {
  std::lock_guard lock(state_mu_);
  return data_;
}

Conversation& Conversation::WithMCPServer(std::shared_ptr<tool_source::IMCPServer> tool_source) {
  mcp_server_ = std::move(tool_source);
  return *this;
}
Conversation& Conversation::WithArchiver(std::shared_ptr<convo_archiver::FileArchiver> archiver) {
  archiver_ = std::move(archiver);
  return *this;
}

bool Conversation::saveable() const {
  std::lock_guard lock(state_mu_);
  return saveable_;
}
void Conversation::SetSaveable(bool saveable) {
  std::lock_guard lock(state_mu_);
  saveable_ = saveable;
}
void Conversation::MarkDeleted() {
  std::lock_guard lock(state_mu_);
  deleted_ = true;
  written_revision_ = 0;
}
void Conversation::UnmarkDeleted() {
  std::lock_guard lock(state_mu_);
  deleted_ = false;
  // Its file may be gone.
  written_revision_ = 0;
}

void Conversation::AddUserMessage(std::string text) {
  Message m{.role = "user"};
  m.content.AddMessage(std::move(text));
  std::lock_guard lock(state_mu_);
  data_.message_history.push_back(std::move(m));
  ++revision_;
}

Message Conversation::AddAssistantMessage() {
  std::lock_guard lock(state_mu_);
  data_.message_history.push_back(Message{.role = "assistant"});
  ++revision_;
  return data_.message_history.back();
}

Status Conversation::AddUserMessageWithFiles(const std::string& message, const std::vector<std::string>& paths,
                                             std::vector<std::string>* skipped) {
  auto m = BuildUserMessageWithFiles(message, paths, skipped);
  if (!m) return Fail(std::move(m.error()));
  std::lock_guard lock(state_mu_);
  data_.message_history.push_back(std::move(*m));
  ++revision_;
  return Ok();
}

namespace {

// Saves write their text into room kept from the last save: a long
// conversation's text would otherwise be new memory each time it is saved,
// and new memory costs more to touch than the text costs to write.
class SaveRoom {
 public:
  static std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(kept_, {});
  }
  static void Give(std::string room) {
    if (room.capacity() > kMaxKept) return;
    room.clear();
    std::lock_guard lock(mu_);
    if (room.capacity() > kept_.capacity()) kept_ = std::move(room);
  }

 private:
  static constexpr std::size_t kMaxKept = 16 << 20;
  static inline std::mutex mu_;
  static inline std::string kept_;
};

// The temporary a save writes, made on a thread of its own while the save
// encodes its text: on a busy file system the allocation of a new file
// (which skips the inodes freed lately) costs a save of a few hundred
// kilobytes as much as its encoding. One thread serves every save; a save
// that finds it busy makes its file itself.
class FileMaker {
 public:
  using Made = Result<AtomicFileWriter>;

  // The file for `path`, being made; nothing when the maker is busy.
  static std::optional<std::future<Made>> Make(const std::filesystem::path& path) {
    State& s = Shared();
    std::packaged_task<Made()> task([path] { return AtomicFileWriter::Create(path, 0644, /*uncached=*/true); });
    std::future<Made> made = task.get_future();
    {
      std::lock_guard lock(s.mu);
      if (s.task.valid() || s.busy) return std::nullopt;
      if (!s.started) {
        try {
          // Never joined, as the state it waits on is never destroyed.
          s.worker = new std::jthread([&s] { s.Run(); });
        } catch (const std::system_error&) {
          return std::nullopt;
        }
        s.started = true;
      }
      s.task = std::move(task);
    }
    s.cv.notify_one();
    return made;
  }

  // The file Make began. One the thread has not taken up yet (a busy
  // machine) is made here rather than waited for.
  static Made Get(std::future<Made>& made) {
    State& s = Shared();
    std::packaged_task<Made()> mine;
    {
      std::lock_guard lock(s.mu);
      // Only the save that Make answered has a task waiting.
      if (s.task.valid()) mine = std::move(s.task);
    }
    if (mine.valid()) mine();
    return made.get();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::packaged_task<Made()> task;
    std::jthread* worker = nullptr;
    bool started = false;
    bool busy = false;

    [[noreturn]] void Run() {
      for (;;) {
        std::packaged_task<Made()> next;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return task.valid(); });
          next = std::move(task);
          busy = true;
        }
        next();
        std::lock_guard lock(mu);
        busy = false;
      }
    }
  };
  // Never destroyed: the thread waits on it until the program ends.
  static State& Shared() {
    static auto* state = new State();
    return *state;
  }
};

// Files from this size (of the text's estimate) up to the next are made
// beside the encoding, which then goes to the file whole; a smaller text
// encodes in less time than the hand-over takes, and a larger one goes to
// its file piece by piece (an attachment's Base64 without a copy).
constexpr size_t kMadeBesideFrom = 64 << 10;
constexpr size_t kMadeBesideTo = 2 << 20;

}  // namespace

void Conversation::FitStreamedTextsLocked() {
  const size_t at = std::exchange(streamed_, static_cast<size_t>(-1));
  if (at >= data_.message_history.size()) return;
  for (aiclient::Block& block : data_.message_history[at].content.content) {
    auto* t = std::get_if<aiclient::TextContent>(&block);
    if (t == nullptr || t->text.capacity() < kGrowAheadFrom || t->text.capacity() == t->text.size()) continue;
    try {
      t->text = KeptRoom::CopyOut(t->text);
    } catch (const std::bad_alloc&) {
      // It stays in the room it has.
    }
  }
}

Status Conversation::WriteLocked(std::string& id, std::string& title, std::string& project_id) {
  std::lock_guard lock(state_mu_);
  // On every way out: a save that writes nothing leaves no room behind.
  struct Fit {
    Conversation& c;
    ~Fit() { c.FitStreamedTextsLocked(); }
  } fit{*this};
  if (!saveable_) {
    TLOG("Skipping save for conversation {} because saveable is false", data_.id);
    return Ok();
  }
  if (deleted_) {
    TLOG("Skipping save for conversation {} because it was deleted", data_.id);
    return Ok();
  }
  TLOG("Conversation save ID {}", data_.id);
  if (Status s = CheckPathComponent("conversation id", data_.id); !s) return s;
  if (Status s = CheckPathComponent("project id", OrDefault(data_.project_id)); !s) return s;
  auto path = config::GetConversationPath(data_.id, data_.project_id);
  if (!path) return Fail(std::move(path.error()));
  TLOG("Saving the conversation to file {} ", path->string());
  if (Status s = CreateDirectories(path->parent_path(), 0755); !s) return s;
  std::optional<FileMaker::Made> file;
  std::string text = SaveRoom::Take();
  if (const size_t size = SizeHint(data_, kMadeBesideTo + 1); size >= kMadeBesideFrom && size <= kMadeBesideTo) {
    if (auto made = FileMaker::Make(*path)) {
      EncodeConversationYAML(data_, text);
      file.emplace(FileMaker::Get(*made));
    }
  }
  if (!file) {
    file.emplace(AtomicFileWriter::Create(*path, 0644, /*uncached=*/true));
    // A long conversation goes to its file while the rest of it is encoded,
    // so the disk is mostly done by the time the sync waits for it.
    if (*file) EncodeConversationYAML(data_, text, [&](std::string_view piece) { (*file)->Write(piece); });
  }
  if (!*file) {
    SaveRoom::Give(std::move(text));
    return Fail(std::move(file->error()));
  }
  AtomicFileWriter& writer = **file;
  writer.Write(text);
  SaveRoom::Give(std::move(text));
  // A streamed answer is moved into room of its own size while the disk
  // writes the file.
  if (streamed_ < data_.message_history.size()) writer.StartWriteBack();
  FitStreamedTextsLocked();
  if (Status written = writer.Commit(); !written) return written;
  written_revision_ = revision_;
  id = data_.id;
  title = data_.title;
  project_id = data_.project_id;
  return Ok();
}

Status Conversation::Save() {
  std::lock_guard save(save_mu_);
  std::string id, title, project_id;
  if (Status s = WriteLocked(id, title, project_id); !s) return s;
  if (id.empty()) return Ok();  // skipped
  // The list is an index of the files, put right at start: the save is
  // done once the file is durable, and the list is written by its next use.
  mru::UpdateMRUSoon(id, title, project_id);
  return Ok();
}

Status Conversation::SaveIfChanged() {
  {
    std::lock_guard save(save_mu_);
    std::lock_guard lock(state_mu_);
    if (written_revision_ == revision_) return Ok();
  }
  return Save();
}

Status Conversation::MoveTo(const std::string& from, const std::string& to) {
  std::lock_guard save(save_mu_);
  std::string old_project;
  {
    std::lock_guard lock(state_mu_);
    old_project = data_.project_id;
    data_.project_id = OrDefault(to);
    ++revision_;
  }
  std::string id, title, project_id;
  if (Status s = WriteLocked(id, title, project_id); !s || id.empty()) {
    SetProjectID(old_project);
    if (!s) return s;
    return Fail("conversation cannot be saved");
  }
  if (!old_project.empty()) {
    if (Status s = mru::DeleteMRU(id, old_project); !s) {
      TLOG("MoveConversationToProject: Warning - failed to remove conversation {} from old project MRU: {}", id,
           s.error());
    }
  }
  if (Status s = mru::UpdateMRU(id, title, project_id); !s) {
    TLOG("MoveConversationToProject: Warning - failed to update MRU for conversation {} in new project: {}", id,
         s.error());
  }
  // The old file goes only after the new one is whole on disk.
  auto old_path = config::GetConversationPath(id, OrDefault(from));
  std::error_code ec;
  if (!old_path) {
    TLOG("MoveConversationToProject: Warning - failed to delete conversation {} from old project location: {}", id,
         old_path.error());
  } else if (!std::filesystem::remove(*old_path, ec) && ec) {
    TLOG("MoveConversationToProject: Warning - failed to delete conversation {} from old project location: remove "
         "{}: {}",
         id, old_path->string(), ec.message());
  }
  return Ok();
}

void Conversation::AppendAnswerMarker(size_t answer, std::string_view marker) {
  std::lock_guard lock(state_mu_);
  auto& blocks = data_.message_history[answer].content;
  ++revision_;
  if (!blocks.IsEmpty()) {
    if (auto* text = std::get_if<aiclient::TextContent>(&blocks.content.back())) {
      text->text = convo::AppendMarker(text->text, marker);
      return;
    }
  }
  blocks.AddMessage(std::string(marker));
}

Status Conversation::UpdateMRU() {
  auto d = Snapshot();
  return mru::UpdateMRU(d.id, d.title, d.project_id);
}

}  // namespace tolvar::convo
