// YAML over libyaml: an ordered node tree for reading and a block-style writer.
//
// Reading keeps each scalar's text and whether it was quoted: quoted scalars
// are always strings, plain ones resolve by the YAML 1.2 core schema
// (null ~ empty, true/false in three casings, decimal/0o/0x integers, floats
// with .inf/.nan). Explicit tags (!!str, !!int, ...) are honoured.
//
// Writing (Emit) uses block style with an indent of 4 spaces: mappings as
// "key: value", sequences as "- item", a sequence under a mapping key indented
// by 4 like a nested mapping. Strings are quoted whenever they would read back
// as something else; multi-line strings use literal block style where that
// reads back exactly, double quotes with escapes otherwise. Invalid UTF-8 is
// written as U+FFFD. Long strings are never folded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/grow_ahead.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::yaml {

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };

  Kind kind = Kind::kNull;
  // Resolved tag: "!!str", "!!int", "!!float", "!!bool", "!!null", "!!seq",
  // "!!map", or an explicit tag as written (shortened to "!!x" for the
  // standard ones).
  std::string tag = "!!null";
  // Scalar text as written, unescaped (empty for collections).
  std::string value;
  // Any non-plain style: the scalar is always a string.
  bool quoted = false;
  std::vector<Node> items;                             // kSequence
  std::vector<std::pair<std::string, Node>> entries;  // kMapping, in order
  int line = 0;    // 1-based
  int column = 0;  // 1-based

  // The value of `key` in a mapping, or null (also for other kinds).
  const Node* Find(std::string_view key) const;
  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsString() const { return kind == Kind::kScalar && tag == "!!str"; }
};

// The first document of `text`; an empty document gives a kNull node.
// Aliases are expanded (with a cap against alias bombs). Errors read
// "yaml: line N: <problem>".
Result<Node> Parse(std::string_view text);

// The node as JSON by the core schema; mapping keys as their text.
Json ToJson(const Node& node);
Result<Json> ParseToJson(std::string_view text);

// Typed decoding for record codecs. A null node decodes to the zero value;
// a value of the wrong kind gives UnmarshalError's text.
Result<std::string> AsString(const Node& node);  // any scalar's text as written
// A sequence of scalars as texts; null gives an empty list.
Result<std::vector<std::string>> AsStringList(const Node& node);
Result<int64_t> AsInt(const Node& node, std::string_view type_name = "int");
Result<uint64_t> AsUint(const Node& node, std::string_view type_name = "uint64");
Result<double> AsFloat(const Node& node, std::string_view type_name = "float64");
// Also accepts the YAML 1.1 words yes/no/on/off/y/n for plain scalars.
Result<bool> AsBool(const Node& node);
// RFC 3339 text (with or without a fraction); null gives the zero time.
Result<Timestamp> AsTimestamp(const Node& node);

// libyaml's events one at a time, for a decoder that reads the usual shape
// of a record straight from them instead of from a tree and hands any other
// part to Build. What it reads must be what Parse gives at the same place;
// where that is not plain, the decoder gives up and reads Parse's tree.
// Not for concurrent use.
class EventReader {
 public:
  enum class Kind { kDocumentStart, kScalar, kSequenceStart, kSequenceEnd, kMappingStart, kMappingEnd, kOther };

  explicit EventReader(std::string_view text);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event; false at a parser error.
  bool Next();
  Kind kind() const { return kind_; }
  // Has an anchor or a tag, or is an alias (kOther).
  bool Decorated() const { return decorated_; }
  // A scalar written plain, so its tag comes from its text.
  bool Plain() const { return plain_; }
  // The current scalar's text as Parse keeps it (a long run given back for
  // its stand-in): once per scalar, in the order of the text.
  std::string_view Text();

  // Kept events, to go back to: Keep takes the current one (it can still be
  // read as current until Next or Forget). Rewind makes the first
  // kept one current and hands the others out again before any new event;
  // Forget drops them.
  void Keep();
  size_t KeptCount() const;
  // A kept scalar's text as libyaml gives it (no stand-in given back) ...
  std::string_view KeptRaw(size_t k) const;
  bool KeptPlain(size_t k) const;
  // ... and as Parse keeps it, with Text's rule.
  std::string_view KeptText(size_t k);
  void Rewind();
  void Forget();

  // The node that starts at the current event, as Parse builds it at
  // `depth` (0 for the root); its last event becomes current.
  Result<Node> Build(int depth);
  // Every long run handed to libyaml as a stand-in came back. If not, Parse
  // reads the text as given, and a decoder must do so too.
  bool Complete() const;

 private:
  void Refresh();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  // Of the current event, read once per event.
  Kind kind_ = Kind::kOther;
  bool decorated_ = true;
  bool plain_ = false;
};

// "line N: cannot unmarshal !!str `abc` into int" for scalars,
// "line N: cannot unmarshal !!map into string" for collections.
Error UnmarshalError(const Node& node, std::string_view type_name);

// The YAML text of a JSON value, ending in a newline.
std::string Emit(const Json& value);

// The writer behind Emit, event by event, for records written without a JSON
// value in between: the same calls in the same order give Emit's text. A
// mapping takes Key then one value per entry. Not for concurrent use.
class Emitter {
 public:
  Emitter() = default;
  // Writes into `room`, whose text goes and whose room is kept.
  explicit Emitter(std::string room) : out_(std::move(room)) { out_.clear(); }
  // A large document's room is committed at once rather than page by page.
  void Reserve(size_t bytes) {
    if (bytes <= out_.capacity()) return;
    out_.reserve(bytes);
    if (bytes >= kGrowAheadFrom) CommitPages(out_.data(), bytes);
  }
  void BeginMapping();
  void BeginSequence();
  void End();
  void Key(std::string_view key);
  void String(std::string_view value);
  // Key(key) then String(value), in one step when both were lately plain.
  void Member(std::string_view key, std::string_view value);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Float(double value);
  void Bool(bool value);
  void Null();
  void Value(const Json& value);
  // From here on the text written so far goes to `sink`, in order, whenever
  // `every` bytes or more wait, also within a long scalar; only the rest is
  // kept. A large document then goes on to its file while it is made. A long
  // plain scalar is handed over from where it lies, in pieces of `every`
  // bytes: the sink must take them before the call that wrote it returns.
  void DrainInto(std::function<void(std::string_view)> sink, size_t every);
  // The text (what a sink took not included); the emitter is spent.
  std::string Finish() { return std::move(out_); }

 private:
  struct Where {
    enum Kind { kTop, kAfterColon, kItem } kind;
    int indent;
  };
  // A collection is laid out once its first entry comes; one that ends
  // without any is written as {} or [].
  struct Frame {
    bool mapping = false;
    Where at{Where::kTop, 0};
    bool opened = false;
    bool inline_first = false;
    bool first = true;
    int indent = 0;
  };
  Where BeforeValue();
  // Lays `f` out at its first entry; a check in line, as nearly every
  // entry finds it done.
  void Open(Frame& f) {
    if (!f.opened) Lay(f);
  }
  void Lay(Frame& f);
  int BeforeScalar();
  void Raw(std::string_view text);
  void Drain() {
    if (sink_ && out_.size() >= every_) {
      sink_(out_);
      out_.clear();
    }
  }

  // Short strings lately found plain: keys and values that come again in
  // every record of a long document are written without a scan. Each has
  // one slot, told by its size and its first and last bytes, so a look
  // compares one entry, not all.
  struct Seen {
    uint8_t size = 0;
    char text[31];
  };
  static size_t SeenSlot(std::string_view s) {
    // Apart for every key and value that each message of a conversation has.
    return (s.size() * 4 + static_cast<unsigned char>(s.front()) * 9u + static_cast<unsigned char>(s.back())) % 16;
  }
  bool SeenPlain(std::string_view s) const;
  void NotePlain(std::string_view s);
  std::array<Seen, 16> plain_seen_{};

  std::string out_;
  std::function<void(std::string_view)> sink_;
  size_t every_ = 0;
  std::vector<Frame> frames_;
};

// The core-schema tag of a plain scalar's text ("!!null", "!!bool", "!!int",
// "!!float" or "!!str").
std::string_view ResolvePlain(std::string_view text);

}  // namespace tolvar::yaml
