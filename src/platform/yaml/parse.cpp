// The reader: libyaml events into an ordered node tree.
#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "platform/yaml/scalar.h"
#include "platform/yaml/yaml.h"

namespace tolvar::yaml {
namespace {

// The root is depth 0 and the test in BuildNode is "greater than", so depth 512 is still built and
// 513 is refused. It bounds the recursion of BuildNode.
constexpr int kMaxDepth = 512;
// Nodes that alias expansion may add in all; a few aliases of small nodes are
// normal, a billion laughs is not.
constexpr size_t kMaxAliasNodes = 1'000'000;

// Shortens a standard tag to its "!!" form, so "tag:yaml.org,2002:int" becomes "!!int"; other tags
// pass unchanged. A null tag gives an empty string, which the callers treat like an untagged node.
std::string ShortTag(const unsigned char* tag) {
  if (tag == nullptr) return {};
  std::string_view t(reinterpret_cast<const char*>(tag));
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (t.starts_with(kPrefix)) return "!!" + std::string(t.substr(kPrefix.size()));
  return std::string(t);
}

// libyaml reads a scalar one character at a time and grows its buffer by
// doubling, which dominates the load of a file with megabytes of Base64. So a
// long run of Base64 characters that ends its line and follows a space is
// handed to libyaml as a short stand-in, and the plain scalar that reads
// exactly as that stand-in gets the run back. Every other case (the run sits
// in a comment, a block or quoted scalar, or continues on the next line)
// leaves a stand-in unused or changed, and the text is parsed as given.
constexpr size_t kLongRun = 4096;
constexpr std::string_view kStandIn = "tolvar-long-scalar-";

// Membership table built at compile time. Index it with an unsigned char, since a negative char
// would fall outside it. '=' is accepted anywhere in a run: the bytes are only put back later, not
// decoded, so loose matching does no harm.
constexpr auto kRunChar = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['+'] = t['/'] = t['='] = true;
  return t;
}();

// `text` is an owned rewritten copy, but `runs` are views into the caller's input, so that input
// must outlive this struct and any Builder using it.
struct StandIns {
  std::string text;
  std::vector<std::string_view> runs;  // runs[k] is stood in for by kStandIn + k
};

std::optional<StandIns> StandInLongRuns(std::string_view text) {
  if (text.size() < kLongRun) return std::nullopt;
  StandIns out;
  size_t copied = 0;
  for (size_t start = 0; start < text.size();) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    // Strictly greater, because a run of at least kLongRun also needs the space before it on the
    // same line.
    if (end - start > kLongRun) {
      // Walks back from the line end. A line that ends in any other character, a carriage return
      // included, yields an empty run and is left alone.
      size_t b = end;
      while (b > start && kRunChar[static_cast<unsigned char>(text[b - 1])]) --b;
      if (end - b >= kLongRun && b > start && text[b - 1] == ' ') {
        out.text.append(text.substr(copied, b - copied));
        out.text += kStandIn;
        out.text += std::to_string(out.runs.size());
        out.runs.push_back(text.substr(b, end - b));
        // The newline itself is left for the next copied chunk, so the line count stays the same.
        // Columns hold too, as nothing follows the run on its line. Error positions and node.line
        // therefore match the input.
        copied = end;
      }
    }
    start = end + 1;
  }
  if (out.runs.empty()) return std::nullopt;
  out.text.append(text.substr(copied));
  // Each stand-in must be the only text of its kind.
  size_t seen = 0;
  // Input that already contains the prefix raises the count: one run plus one such mention gives 2
  // against 1, and the rewrite is dropped.
  for (size_t p = out.text.find(kStandIn); p != std::string::npos; p = out.text.find(kStandIn, p + 1)) ++seen;
  if (seen != out.runs.size()) return std::nullopt;
  return out;
}

// Counts the node itself and everything below it, but not mapping keys. {a: 1, b: [2, 3]} gives 5:
// the mapping, the 1, the sequence and its two items.
size_t CountNodes(const Node& n) {
  size_t count = 1;
  for (const Node& item : n.items) count += CountNodes(item);
  for (const auto& [key, value] : n.entries) count += CountNodes(value);
  return count;
}

// Pulls libyaml events one at a time and builds nodes by recursive descent. Each live event has
// one owner: event_ while has_event_ is set, kept_, or the part of replay_ from replay_pos_ on.
// Moving an event between them is a shallow copy, so the old owner must give it up or it is freed
// twice.
class Builder {
 public:
  // Neither `text` nor `runs` is copied, so both must outlive the builder. Without runs used_ is
  // empty and AllRunsUsed is true.
  explicit Builder(std::string_view text, const std::vector<std::string_view>* runs = nullptr)
      : runs_(runs), used_(runs != nullptr ? runs->size() : 0, false) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Builder() {
    if (has_event_) yaml_event_delete(&event_);
    Forget();
    // Entries before replay_pos_ were handed to event_ and are no longer owned here.
    for (size_t k = replay_pos_; k < replay_.size(); ++k) yaml_event_delete(&replay_[k]);
    yaml_parser_delete(&parser_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Whether every stand-in came back as the plain scalar it replaced.
  bool AllRunsUsed() const { return std::find(used_.begin(), used_.end(), false) == used_.end(); }

  // For EventReader: the current event, kept events and building from one.
  bool Advance() { return static_cast<bool>(Next()); }
  const yaml_event_t& event() const { return event_; }
  const std::vector<yaml_event_t>& kept() const { return kept_; }
  // A scalar's text as the tree keeps it (StoodIn's once rule).
  std::string_view TextOf(const yaml_event_t& e) {
    // Reads the scalar member of the event union without checking the type, so `e` must be a
    // scalar event.
    const auto& k = e.data.scalar;
    std::string_view text(reinterpret_cast<const char*>(k.value), k.length);
    if (IsPlain(e)) {
      if (const std::string_view* run = StoodIn(text)) text = *run;
    }
    return text;
  }
  static bool IsPlain(const yaml_event_t& e) {
    return e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE || e.data.scalar.style == YAML_ANY_SCALAR_STYLE;
  }
  // Hands the current event to kept_. Call it once per event, with Next in between, or the same
  // pointers end up owned twice.
  void Keep() {
    kept_.push_back(event_);
    has_event_ = false;  // owned by kept_ now
  }
  void Forget() {
    for (yaml_event_t& e : kept_) yaml_event_delete(&e);
    kept_.clear();
  }
  // Makes the kept events current again, in order. With A, B, C kept, A becomes the current event
  // and B, C are replayed before anything else is read. A current event that was not kept is freed
  // and lost, so keep it first if it must be seen again.
  void Rewind() {
    if (kept_.empty()) return;
    if (has_event_) yaml_event_delete(&event_);
    event_ = kept_.front();
    has_event_ = true;
    // Inserted ahead of events still waiting for replay, because the kept ones were handed out
    // before those.
    replay_.insert(replay_.begin() + static_cast<std::ptrdiff_t>(replay_pos_), kept_.begin() + 1, kept_.end());
    kept_.clear();
  }
  // The current event must be the first one of the node, and afterwards it is the last one.
  Status BuildAt(int depth, Node& node) { return BuildNode(depth, node); }

  // Reads the first document only and stops at the last event of its root, so text after that
  // point is not checked.
  Result<Node> Run() {
    // stream start, then the first document or the stream end
    if (auto s = Next(); !s) return Fail(s.error());
    if (auto s = Next(); !s) return Fail(s.error());
    // Input without a document, such as an empty one, is not an error and gives a default Node.
    if (event_.type == YAML_STREAM_END_EVENT) return Node{};
    if (event_.type != YAML_DOCUMENT_START_EVENT) return Fail("yaml: unexpected event");
    if (auto s = Next(); !s) return Fail(s.error());
    Node root;
    if (Status s = BuildNode(0, root); !s) return Fail(std::move(s.error()));
    return root;
  }

 private:
  // Frees the current event and fetches the next, from replay_ while it has any, then from the
  // parser. Strings pointing into the old event die here, so copy them before calling.
  Status Next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (replay_pos_ < replay_.size()) {
      event_ = replay_[replay_pos_++];
      has_event_ = true;
      // Once drained, the list is reset so that it does not grow over repeated rewinds. Nothing is
      // freed, as event_ has taken over the last entry.
      if (replay_pos_ == replay_.size()) {
        replay_.clear();
        replay_pos_ = 0;
      }
      return Ok();
    }
    // On failure has_event_ stays false, so the destructor does not free an event that was not
    // produced.
    if (!yaml_parser_parse(&parser_, &event_)) return Fail(ParserError());
    has_event_ = true;
    return Ok();
  }

  Error ParserError() const {
    std::string problem = parser_.problem != nullptr ? parser_.problem : "unknown problem parsing YAML content";
    // A reader error, such as bad encoding, comes from below the scanner and has no problem mark,
    // so no line is given.
    if (parser_.error == YAML_READER_ERROR) {
      return Error("yaml: " + problem, ErrorKind::kInvalidArgument);
    }
    return Error("yaml: line " + std::to_string(parser_.problem_mark.line + 1) + ": " + problem,
                 ErrorKind::kInvalidArgument);
  }

  static Error ErrorAt(int line, std::string_view text) {
    return Error("yaml: line " + std::to_string(line) + ": " + std::string(text),
                 ErrorKind::kInvalidArgument);
  }

  // Builds the node whose first event is the current one into `node` (a
  // fresh one, built in place so that no tree is moved on the way up);
  // leaves the last event of that node current.
  Status BuildNode(int depth, Node& node) {
    if (depth > kMaxDepth) return Fail(ErrorAt(Line(), "exceeded max depth of 512"));
    // libyaml marks count from zero, while nodes and messages count from one.
    node.line = static_cast<int>(event_.start_mark.line) + 1;
    node.column = static_cast<int>(event_.start_mark.column) + 1;
    std::string anchor;
    switch (event_.type) {
      case YAML_ALIAS_EVENT: {
        std::string name(reinterpret_cast<const char*>(event_.data.alias.anchor));
        // An anchor is recorded only when its node is complete, so an alias inside its own node,
        // as in "&a [*a]", does not find it. This is what rules out endless expansion.
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          return Fail(ErrorAt(node.line, "unknown anchor '" + name + "' referenced"));
        }
        // The charge comes before the copy, so an oversized expansion is refused without being
        // made. The count includes nodes that earlier aliases put into the anchored tree: 10 nodes
        // aliased 3 times add 30.
        alias_nodes_ += it->second.count;
        if (alias_nodes_ > kMaxAliasNodes) {
          return Fail(Error("yaml: document contains excessive aliasing", ErrorKind::kInvalidArgument));
        }
        // The copy brings the line and column of the anchored node, so later messages point at the
        // definition and not at the alias.
        node = it->second.node;
        return Ok();
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = event_.data.scalar;
        if (s.anchor != nullptr) anchor = reinterpret_cast<const char*>(s.anchor);
        node.quoted = s.style != YAML_PLAIN_SCALAR_STYLE && s.style != YAML_ANY_SCALAR_STYLE;
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        if (const std::string_view* run = node.quoted ? nullptr : StoodIn(text)) text = *run;
        // Copies the text, which until now belongs to the event or to the caller's input.
        node.value.assign(text);
        std::string tag = ShortTag(s.tag);
        // Only untagged plain text is resolved by its looks. A quoted "12" and a plain 12 tagged
        // "!" are both "!!str".
        if (tag.empty() || tag == "!") {
          node.tag = node.quoted || tag == "!" ? "!!str" : std::string(ResolvePlain(node.value));
        } else {
          node.tag = tag;
          if (auto st = CheckExplicit(node); !st) return Fail(st.error());
        }
        // The tag decides the kind, so plain null text and an explicit "!!null" both become kNull.
        // The text stays in value for messages.
        node.kind = node.tag == "!!null" ? Node::Kind::kNull : Node::Kind::kScalar;
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const auto& s = event_.data.sequence_start;
        if (s.anchor != nullptr) anchor = reinterpret_cast<const char*>(s.anchor);
        std::string tag = ShortTag(s.tag);
        node.kind = Node::Kind::kSequence;
        node.tag = tag.empty() || tag == "!" ? "!!seq" : tag;
        for (;;) {
          if (auto st = Next(); !st) return Fail(st.error());
          if (event_.type == YAML_SEQUENCE_END_EVENT) break;
          // The reference into items stays valid during the call, since the recursion grows only
          // the child's own lists.
          if (Status st = BuildNode(depth + 1, node.items.emplace_back()); !st) return st;
        }
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        const auto& s = event_.data.mapping_start;
        if (s.anchor != nullptr) anchor = reinterpret_cast<const char*>(s.anchor);
        std::string tag = ShortTag(s.tag);
        node.kind = Node::Kind::kMapping;
        node.tag = tag.empty() || tag == "!" ? "!!map" : tag;
        // Keys are checked for repeats by a scan while the mapping is small
        // (nearly all are), by a tree past that.
        constexpr size_t kScannedKeys = 16;
        // Runs parallel to node.entries: key_lines[k] is the line of entries[k]. Only the slots of
        // keys already met are set.
        int key_lines[kScannedKeys];
        // Stays empty until the seventeenth key arrives.
        std::map<std::string, int, std::less<>> seen;
        node.entries.reserve(4);
        for (;;) {
          if (auto st = Next(); !st) return Fail(st.error());
          if (event_.type == YAML_MAPPING_END_EVENT) break;
          std::optional<Node> key_node;
          Key key;
          if (event_.type == YAML_SCALAR_EVENT && event_.data.scalar.anchor == nullptr &&
              event_.data.scalar.tag == nullptr) {
            // The usual key: only its text and line are kept.
            const auto& k = event_.data.scalar;
            const bool quoted = k.style != YAML_PLAIN_SCALAR_STYLE && k.style != YAML_ANY_SCALAR_STYLE;
            std::string_view text(reinterpret_cast<const char*>(k.value), k.length);
            if (const std::string_view* run = quoted ? nullptr : StoodIn(text)) text = *run;
            key.value.assign(text);
            key.line = static_cast<int>(event_.start_mark.line) + 1;
          } else {
            key_node.emplace();
            // A key with an anchor or tag, or an alias as key, takes the full path, so that its
            // anchor is recorded, its tag checked or its alias expanded.
            if (Status st = BuildNode(depth + 1, *key_node); !st) return st;
            if (key_node->kind == Node::Kind::kSequence || key_node->kind == Node::Kind::kMapping) {
              return Fail(ErrorAt(key_node->line, "mapping key must be a scalar"));
            }
            // Moving the text out is fine here, because an anchored key was already copied into
            // anchors_.
            key.value = std::move(key_node->value);
            key.line = key_node->line;
          }
          const size_t held = node.entries.size();
          int first_line = -1;
          if (held < kScannedKeys) {
            for (size_t k = 0; k < held; ++k) {
              // Keys are compared by text alone, so 1 and "1" in one mapping count as a repeat.
              if (node.entries[k].first == key.value) {
                first_line = key_lines[k];
                break;
              }
            }
            if (first_line < 0) key_lines[held] = key.line;
          } else {
            // Happens once, at the seventeenth key: the 16 scanned keys move into the tree with
            // their lines, and from then on each key goes through emplace, which also reports the
            // line of the first use.
            if (held == kScannedKeys) {
              for (size_t k = 0; k < held; ++k) seen.emplace(node.entries[k].first, key_lines[k]);
            }
            auto [it, fresh] = seen.emplace(key.value, key.line);
            if (!fresh) first_line = it->second;
          }
          // Lines start at 1, so -1 can stand for "no repeat".
          if (first_line >= 0) {
            return Fail(ErrorAt(key.line, "mapping key \"" + key.value + "\" already defined at line " +
                                               std::to_string(first_line)));
          }
          if (auto st = Next(); !st) return Fail(st.error());
          // The key is moved only now, after the repeat check and its message have used it.
          // Entries are not added to this mapping again until the value is built, so `entry` stays
          // valid.
          auto& entry = node.entries.emplace_back(std::move(key.value), Node{});
          if (Status st = BuildNode(depth + 1, entry.second); !st) return st;
        }
        break;
      }
      default:
        return Fail(ErrorAt(node.line, "unexpected event"));
    }
    // Done last, so the recorded copy is complete. Reusing an anchor name replaces the earlier
    // node, and later aliases get the new one.
    if (!anchor.empty()) {
      Anchored& a = anchors_[anchor];
      a.node = node;
      a.count = CountNodes(node);
    }
    return Ok();
  }

  struct Key {
    std::string value;
    int line = 0;
  };

  // An explicit standard tag must fit the text.
  static Status CheckExplicit(const Node& node) {
    // Looks only at the four tags tested below; other tags, "!!str" and custom ones included, pass
    // with any text.
    const std::string& t = node.tag;
    bool ok = true;
    if (t == "!!int") {
      // A number too large for ParseInt is refused under "!!int", not turned into a float.
      auto i = internal::ParseInt(node.value);
      ok = i && !i->overflow;
    } else if (t == "!!float") {
      // Integer text is accepted as a float, so "!!float 3" is valid.
      ok = internal::ParseFloat(node.value) || internal::ParseInt(node.value);
    } else if (t == "!!bool") {
      ok = internal::ParseBool(node.value).has_value();
    } else if (t == "!!null") {
      ok = internal::IsNullText(node.value);
    } else {
      return Ok();
    }
    if (ok) return Ok();
    // The message names what the text would be without the tag: a quoted "x" tagged "!!int" gives
    // "cannot decode !!str `x` as a !!int".
    std::string_view actual = node.quoted ? "!!str" : ResolvePlain(node.value);
    return Fail(ErrorAt(node.line, "cannot decode " + std::string(actual) + " `" + node.value +
                                       "` as a " + t));
  }

  int Line() const { return static_cast<int>(event_.start_mark.line) + 1; }

  // The run a plain scalar stands in for, once.
  const std::string_view* StoodIn(std::string_view text) {
    // "tolvar-long-scalar-3" gives runs[3] if it exists and is unused. A scalar continued on the
    // next line reads "tolvar-long-scalar-3 more" and does not match, so its run stays unused and
    // AllRunsUsed reports it.
    if (runs_ == nullptr || !text.starts_with(kStandIn)) return nullptr;
    std::string_view digits = text.substr(kStandIn.size());
    size_t k = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    // The whole rest must be the number as to_string writes it, so "03" is refused. The range
    // check on k must come before used_[k].
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() || k >= runs_->size() ||
        std::to_string(k) != digits || used_[k]) {
      return nullptr;
    }
    used_[k] = true;
    return &(*runs_)[k];
  }

  // The size is stored with the node so that an alias can be charged without walking the tree
  // again.
  struct Anchored {
    Node node;
    size_t count = 0;
  };

  yaml_parser_t parser_;
  yaml_event_t event_{};
  bool has_event_ = false;
  std::map<std::string, Anchored, std::less<>> anchors_;
  // Running total over the whole document, not per alias, so many small expansions add up against
  // kMaxAliasNodes.
  size_t alias_nodes_ = 0;
  // Borrowed; null when the text is parsed as given, which turns StoodIn off.
  const std::vector<std::string_view>* runs_;
  std::vector<bool> used_;
  // Owned events set aside by Keep, until Rewind or Forget.
  std::vector<yaml_event_t> kept_;
  std::vector<yaml_event_t> replay_;  // handed out again from replay_pos_
  size_t replay_pos_ = 0;
};

}  // namespace

// Linear search in document order. The pointer leads into entries and is good only until they
// change; null means the key is absent.
const Node* Node::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Tries the shortened text first. If that fails or leaves a run unused, the original is parsed
// from scratch, so any error returned describes the text as given.
Result<Node> Parse(std::string_view text) {
  if (auto stand_ins = StandInLongRuns(text)) {
    Builder builder(stand_ins->text, &stand_ins->runs);
    auto node = builder.Run();
    if (node && builder.AllRunsUsed()) return node;
  }
  return internal::ParseAsGiven(text);
}

Result<Node> internal::ParseAsGiven(std::string_view text) {
  Builder builder(text);
  return builder.Run();
}

struct EventReader::Impl {
  explicit Impl(std::string_view text)
      : stand_ins(StandInLongRuns(text)),
        builder(stand_ins ? std::string_view(stand_ins->text) : text, stand_ins ? &stand_ins->runs : nullptr) {}
  // Must stay declared before builder: members are initialized in this order, and builder keeps
  // pointers into stand_ins.
  std::optional<StandIns> stand_ins;
  Builder builder;
};

// The reader does not copy `text`, which must stay alive as long as the reader does.
EventReader::EventReader(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
EventReader::~EventReader() = default;

// On failure the caller learns only that reading stopped; the parser's message is dropped. The
// state is set to kOther and decorated, the same as for an event of no special kind.
bool EventReader::Next() {
  if (!impl_->builder.Advance()) {
    kind_ = Kind::kOther;
    decorated_ = true;
    plain_ = false;
    return false;
  }
  Refresh();
  return true;
}

// Derives kind_, plain_ and decorated_ from the current event. It has to run after anything that
// changes that event, or the three describe an old one.
void EventReader::Refresh() {
  const yaml_event_t& e = impl_->builder.event();
  auto anchored_or_tagged = [](const auto& data) { return data.anchor != nullptr || data.tag != nullptr; };
  plain_ = false;
  decorated_ = false;
  switch (e.type) {
    case YAML_DOCUMENT_START_EVENT:
      kind_ = Kind::kDocumentStart;
      break;
    case YAML_SCALAR_EVENT:
      kind_ = Kind::kScalar;
      decorated_ = anchored_or_tagged(e.data.scalar);
      plain_ = Builder::IsPlain(e);
      break;
    case YAML_SEQUENCE_START_EVENT:
      kind_ = Kind::kSequenceStart;
      decorated_ = anchored_or_tagged(e.data.sequence_start);
      break;
    case YAML_SEQUENCE_END_EVENT:
      kind_ = Kind::kSequenceEnd;
      break;
    case YAML_MAPPING_START_EVENT:
      kind_ = Kind::kMappingStart;
      decorated_ = anchored_or_tagged(e.data.mapping_start);
      break;
    case YAML_MAPPING_END_EVENT:
      kind_ = Kind::kMappingEnd;
      break;
    // Counted as decorated although there is no anchor or tag to see, so a caller testing only
    // that flag also stops at an alias.
    default:  // stream and document ends, aliases
      kind_ = Kind::kOther;
      decorated_ = true;
      break;
  }
}

std::string_view EventReader::Text() { return impl_->builder.TextOf(impl_->builder.event()); }

void EventReader::Keep() { impl_->builder.Keep(); }
size_t EventReader::KeptCount() const { return impl_->builder.kept().size(); }

std::string_view EventReader::KeptRaw(size_t k) const {
  const yaml_event_t& e = impl_->builder.kept()[k];
  if (e.type != YAML_SCALAR_EVENT) return {};
  return {reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length};
}

bool EventReader::KeptPlain(size_t k) const {
  const yaml_event_t& e = impl_->builder.kept()[k];
  return e.type == YAML_SCALAR_EVENT && Builder::IsPlain(e);
}

// Unlike KeptRaw this restores the long run and uses it up, and it needs a scalar event.
std::string_view EventReader::KeptText(size_t k) { return impl_->builder.TextOf(impl_->builder.kept()[k]); }

// With nothing kept the current event stays as it is.
void EventReader::Rewind() {
  impl_->builder.Rewind();
  Refresh();
}
void EventReader::Forget() { impl_->builder.Forget(); }

// `depth` is where the node sits in the document, so that nesting already passed counts towards
// kMaxDepth.
Result<Node> EventReader::Build(int depth) {
  Node node;
  Status s = impl_->builder.BuildAt(depth, node);
  // Refreshed before the error check, so the reader's state fits the current event either way.
  // After a mapping it is kMappingEnd, and Next moves past it.
  Refresh();
  if (!s) return Fail(std::move(s.error()));
  return node;
}

bool EventReader::Complete() const { return impl_->builder.AllRunsUsed(); }

// Converts by the resolved tag. A scalar whose text does not parse as its tag says falls through
// to the end and becomes a string.
Json ToJson(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return nullptr;
    case Node::Kind::kSequence: {
      Json out = Json::array();
      for (const Node& item : node.items) out.push_back(ToJson(item));
      return out;
    }
    case Node::Kind::kMapping: {
      Json out = Json::object();
      for (const auto& [key, value] : node.entries) out[key] = ToJson(value);
      return out;
    }
    case Node::Kind::kScalar:
      break;
  }
  if (node.tag == "!!bool") {
    if (auto b = internal::ParseBool(node.value)) return *b;
  } else if (node.tag == "!!int") {
    if (auto i = internal::ParseInt(node.value); i && !i->overflow) {
      // is_unsigned tells which of the two fields holds the value; returning it directly keeps the
      // full 64 bits.
      if (i->is_unsigned) return i->u;
      return i->i;
    }
    // An integer that overflowed is tried as a double, which trades precision for keeping it a
    // number.
    if (auto f = internal::ParseFloat(node.value)) return *f;
  } else if (node.tag == "!!float") {
    if (auto f = internal::ParseFloat(node.value)) return *f;
    // For text like "!!float 3", which CheckExplicit lets through: the result is a double, not an
    // integer.
    if (auto i = internal::ParseInt(node.value); i && !i->overflow) {
      return i->is_unsigned ? static_cast<double>(i->u) : static_cast<double>(i->i);
    }
  }
  return node.value;
}

Result<Json> ParseToJson(std::string_view text) {
  auto node = Parse(text);
  if (!node) return Fail(node.error());
  return ToJson(*node);
}

Error UnmarshalError(const Node& node, std::string_view type_name) {
  std::string text = "line " + std::to_string(node.line) + ": cannot unmarshal " + node.tag;
  if (node.kind == Node::Kind::kScalar || node.kind == Node::Kind::kNull) {
    text += " `" + node.value + "`";
  }
  text += " into ";
  text += type_name;
  return Error(std::move(text), ErrorKind::kInvalidArgument);
}

// Null gives an empty list, and a null item gives an empty string through AsString. The first item
// that is not a scalar fails the whole list.
Result<std::vector<std::string>> AsStringList(const Node& node) {
  std::vector<std::string> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) return Fail(UnmarshalError(node, "[]string"));
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    auto s = AsString(item);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Takes any scalar by its written text, whatever its tag: a plain 12 gives "12".
Result<std::string> AsString(const Node& node) {
  if (node.kind == Node::Kind::kNull) return std::string();
  if (node.kind != Node::Kind::kScalar) return Fail(UnmarshalError(node, "string"));
  return node.value;
}

Result<int64_t> AsInt(const Node& node, std::string_view type_name) {
  if (node.kind == Node::Kind::kNull) return int64_t{0};
  if (node.kind == Node::Kind::kScalar) {
    if (node.tag == "!!int") {
      auto i = internal::ParseInt(node.value);
      // Values held as unsigned are refused rather than wrapped into a negative number.
      if (i && !i->overflow && !i->is_unsigned) return i->i;
    } else if (node.tag == "!!float") {
      auto f = internal::ParseFloat(node.value);
      // A float with an integral value fits, as in 3.0.
      if (f && std::isfinite(*f) && *f == std::trunc(*f) && *f >= -9.2233720368547758e18 &&
          *f < 9.2233720368547758e18) {
        // 3.0 gives 3, while 3.5 fails the trunc test. The upper bound is exclusive because 2^63
        // itself does not fit int64_t, and casting it would be undefined.
        return static_cast<int64_t>(*f);
      }
    }
  }
  return Fail(UnmarshalError(node, type_name));
}

// Stricter than AsInt about floats: 3.0 is refused here. Negative integers are refused too.
Result<uint64_t> AsUint(const Node& node, std::string_view type_name) {
  if (node.kind == Node::Kind::kNull) return uint64_t{0};
  if (node.kind == Node::Kind::kScalar && node.tag == "!!int") {
    auto i = internal::ParseInt(node.value);
    if (i && !i->overflow) {
      if (i->is_unsigned) return i->u;
      if (i->i >= 0) return static_cast<uint64_t>(i->i);
    }
  }
  return Fail(UnmarshalError(node, type_name));
}

Result<double> AsFloat(const Node& node, std::string_view type_name) {
  if (node.kind == Node::Kind::kNull) return 0.0;
  if (node.kind == Node::Kind::kScalar && (node.tag == "!!float" || node.tag == "!!int")) {
    // ToJson already handles integers, overflow and tagged floats. Its result can still be a
    // string if the text did not parse, hence the is_number test. Large integers may be rounded.
    Json j = ToJson(node);
    if (j.is_number()) return j.get<double>();
  }
  return Fail(UnmarshalError(node, type_name));
}

Result<bool> AsBool(const Node& node) {
  if (node.kind == Node::Kind::kNull) return false;
  if (node.kind == Node::Kind::kScalar) {
    if (node.tag == "!!bool") {
      // When a value tagged as a bool does not parse, control falls to the error at the end.
      if (auto b = internal::ParseBool(node.value)) return *b;
    } else if (!node.quoted && node.tag == "!!str") {
      // Plain text that resolved to a string gets a second try with the older spellings. Quoting
      // it prevents this, so a quoted word stays a string and fails.
      if (auto b = internal::ParseOldBool(node.value)) return *b;
    }
  }
  return Fail(UnmarshalError(node, "bool"));
}

// Goes by the text and ignores the tag, so a quoted timestamp works as well as a plain one. Null
// gives a default Timestamp.
Result<Timestamp> AsTimestamp(const Node& node) {
  if (node.kind == Node::Kind::kNull) return Timestamp{};
  if (node.kind == Node::Kind::kScalar) {
    if (auto t = ParseRFC3339(node.value)) return *t;
  }
  return Fail(UnmarshalError(node, "time.Time"));
}

}  // namespace tolvar::yaml
