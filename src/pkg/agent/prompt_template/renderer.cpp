/*
 * Renders a parsed template against a JSON context by walking its statements and appending their
 * text. Render takes a snapshot of the registered helpers, and Renderer then resolves each
 * mustache or block to a helper call or to a path's value. Blocks run through RunProgram, which
 * builds an inner Scope linked to the caller's and goes back into RenderBody. Scopes point at each
 * other on the stack and values borrow from the context, so the program and the context must
 * outlive the render. The registry is the only state that renders share.
 */
#include "pkg/agent/prompt_template/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/agent/prompt_template/js_number.h"
#include "pkg/logger/logger.h"
#include "platform/unicode/unicode.h"

namespace tolvar::agent::prompt_template {
namespace {

using HelperMap = std::map<std::string, BlockHelper, std::less<>>;

// The mutex guards the pointer, not the map: a published map is never changed, only replaced by a
// new one. A render that holds an older map can therefore read it without a lock.
struct Registry {
  std::mutex mu;
  std::shared_ptr<const HelperMap> helpers = std::make_shared<HelperMap>();
};

Registry& Helpers() {
  static Registry* registry = new Registry;  // never destroyed: renders may run at exit
  return *registry;
}

Error RenderError(std::string message) { return Error(std::move(message), ErrorKind::kInvalidArgument); }

// A value during rendering: undefined, or a JSON value that is either part of
// the context (borrowed for the render) or made by the render (owned).
class Value {
 public:
  Value() = default;
  // Borrows the JSON, which must outlive this value and all copies of it.
  static Value Ref(const Json& j) {
    Value v;
    v.j_ = &j;
    return v;
  }
  // The JSON lives on the heap behind a shared pointer, so j_ stays valid when the Value is copied
  // or moved, and copies share the one object.
  static Value Own(Json j) {
    Value v;
    v.owned_ = std::make_shared<const Json>(std::move(j));
    v.j_ = v.owned_.get();
    return v;
  }
  bool undefined() const { return j_ == nullptr; }
  bool nullish() const { return j_ == nullptr || j_->is_null(); }
  const Json* get() const { return j_; }
  const Json& operator*() const { return *j_; }
  const Json* operator->() const { return j_; }

 private:
  std::shared_ptr<const Json> owned_;
  const Json* j_ = nullptr;
};

// Zero, NaN, the empty string, null and undefined are false. Lists and records are true even when
// they are empty, so callers that want an empty list to count as nothing use IsEmpty.
bool Truthy(const Value& v) {
  if (v.nullish()) return false;
  switch (v->type()) {
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::string: return !v->get_ref<const std::string&>().empty();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      double d = v->get<double>();
      return d != 0 && !std::isnan(d);
    }
    default: return true;
  }
}

// Empty for if, unless and with: falsy but not 0, or an empty list.
bool IsEmpty(const Value& v) {
  if (!v.nullish() && v->is_array()) return v->empty();
  if (!v.nullish() && v->is_number()) return std::isnan(v->get<double>());
  return !Truthy(v);
}

// Declared ahead because the overload for Value calls it before its definition.
std::string ToText(const Json& j);

std::string ToText(const Value& v) { return v.nullish() ? std::string() : ToText(*v); }

// The text a value becomes when it is inserted.
std::string ToText(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::boolean: return j.get<bool>() ? "true" : "false";
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(j.get<std::uint64_t>());
    case Json::value_t::number_float: return FormatNumber(j.get<double>());
    // Lists join their elements with commas and no brackets, recursively, and a null element
    // leaves an empty slot: [1, null, [2, 3]] becomes "1,,2,3".
    case Json::value_t::array: {
      std::string out;
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (i > 0) out += ',';
        out += ToText(j[i]);
      }
      return out;
    }
    default: return "[object Object]";
  }
}

// Names that index a list: canonical whole numbers below 2^32 - 1.
std::optional<std::size_t> ArrayIndex(std::string_view key) {
  // The length limit keeps the sum far from overflowing 64 bits, since ten digits reach at most
  // 9999999999. Leading zeros are refused so that "01" stays an ordinary name, while "0" passes.
  // The largest index accepted is 4294967294.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n >= 4294967295ULL) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// A property of a value: a key of a record, an index or the length of a list
// or of a text (counted in UTF-16 units, as the reference runtime counts).
Value Lookup(const Value& parent, const std::string& name) {
  if (parent.nullish()) return Value();
  const Json& j = *parent;
  if (j.is_object()) {
    auto it = j.find(name);
    return it == j.end() ? Value() : Value::Ref(*it);
  }
  if (j.is_array()) {
    if (name == "length") return Value::Own(Json(j.size()));
    auto index = ArrayIndex(name);
    return index && *index < j.size() ? Value::Ref(j[*index]) : Value();
  }
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    auto index = ArrayIndex(name);
    if (name != "length" && !index) return Value();
    std::size_t units = 0;
    // Characters above 0xFFFF take two units. In "a😀b" the units are a = 0, the emoji = 1 and 2,
    // and b = 3, so the length is 4, index 3 gives "b", and index 1 or 2 gives the replacement
    // character, because half a pair has no UTF-8 form.
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp;
      std::size_t len = unicode::DecodeRune(s, i, &cp);
      std::size_t width = cp > 0xFFFF ? 2 : 1;
      if (index && *index >= units && *index < units + width) {
        if (width == 2) return Value::Own(Json(std::string("\xEF\xBF\xBD")));  // half of a pair
        return Value::Own(Json(s.substr(i, len)));
      }
      units += width;
      i += len;
    }
    return name == "length" ? Value::Own(Json(units)) : Value();
  }
  return Value();
}

// The same context again (so "../" does not move): one record, or equal plain values.
bool SameContext(const Value& a, const Value& b) {
  if (a.nullish() || b.nullish()) return a.nullish() && b.nullish();
  if (a->is_structured() || b->is_structured()) return a.get() == b.get();
  return *a == *b;
}

// Keys in the order the reference runtime visits them: index-like keys
// first, ascending, then the others as stored.
std::vector<std::string> ObjectKeys(const Json& object) {
  std::vector<std::pair<std::size_t, std::string>> indexed;
  std::vector<std::string> named;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (auto index = ArrayIndex(it.key())) {
      indexed.emplace_back(*index, it.key());
    } else {
      named.push_back(it.key());
    }
  }
  std::sort(indexed.begin(), indexed.end());
  std::vector<std::string> keys;
  for (auto& [index, key] : indexed) keys.push_back(std::move(key));
  for (auto& key : named) keys.push_back(std::move(key));
  return keys;
}

// The @-variables of one level; a new level copies the one it is made in.
struct DataFrame {
  std::shared_ptr<const DataFrame> parent;
  std::vector<std::pair<std::string, Value>> values;

  Value Get(std::string_view name) const {
    for (const auto& [key, value] : values) {
      if (key == name) return value;
    }
    return Value();
  }
  void Set(std::string name, Value value) {
    for (auto& [key, v] : values) {
      if (key == name) {
        v = std::move(value);
        return;
      }
    }
    values.emplace_back(std::move(name), std::move(value));
  }
};

// Copying the parent's values keeps @root and the outer loop's variables readable by their plain
// names until they are set again here. The parent link still leads to the values hidden that way,
// which "@../index" needs.
std::shared_ptr<DataFrame> NewFrame(const std::shared_ptr<const DataFrame>& parent) {
  auto frame = std::make_shared<DataFrame>();
  if (parent) frame->values = parent->values;
  frame->parent = parent;
  return frame;
}

// One run of a program: its context and the contexts above it, its
// @-variables and the values of its block parameters.
struct Scope {
  const Program* program = nullptr;
  std::vector<Value> block_params;
  const Scope* outer = nullptr;
  std::shared_ptr<const DataFrame> data;
  std::vector<Value> depths;  // depths[0] is the current context

  const Value& context() const { return depths[0]; }
};

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "./x", "this.x" and the like never name a helper.
bool IsScoped(const std::string& original) {
  if (!original.empty() && original[0] == '.') return true;
  // Looks for "this" as a whole word anywhere in the text: "this.x" matches, while "thistle" fails
  // because a word character follows. The search resumes one character later after a failed match.
  for (std::size_t at = original.find("this"); at != std::string::npos; at = original.find("this", at + 1)) {
    bool start_ok = at == 0 || !IsWordChar(original[at - 1]);
    bool end_ok = at + 4 >= original.size() || !IsWordChar(original[at + 4]);
    if (start_ok && end_ok) return true;
  }
  return false;
}

bool IsSimple(const Expression& e) {
  return e.IsPath() && !e.data && e.parts.size() == 1 && e.depth == 0 && !IsScoped(e.original);
}

// A literal in the head of a call stands for the name it spells: {{"a b"}} is the property "a b".
Expression HeadAsPath(const Expression& head) {
  if (!head.IsLiteral()) return head;
  Expression path;
  path.kind = Expression::Kind::kPath;
  path.pos = head.pos;
  path.original = head.original;
  path.parts = {head.original};
  return path;
}

// Walks outward from the innermost scope, so the nearest declaration of a name wins. A name that
// was declared but given no value returns undefined, not nullopt, and therefore still hides a
// helper or a context key of that name.
std::optional<Value> FindBlockParam(const Scope& scope, const std::string& name) {
  for (const Scope* s = &scope; s != nullptr; s = s->outer) {
    if (s->program == nullptr) continue;
    const auto& names = s->program->block_params;
    auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) {
      auto index = static_cast<std::size_t>(it - names.begin());
      return index < s->block_params.size() ? s->block_params[index] : Value();
    }
  }
  return std::nullopt;
}

// CallHelper tests for these names one by one and treats what remains as log, so a name added here
// needs its own branch there.
constexpr std::string_view kBuiltins[] = {"if", "unless", "each", "with", "lookup", "log"};

bool IsBuiltin(std::string_view name) {
  return std::find(std::begin(kBuiltins), std::end(kBuiltins), name) != std::end(kBuiltins);
}

class Renderer;

// A helper's view of one call.
struct Invocation {
  std::string name;
  std::vector<Value> params;
  std::vector<std::pair<std::string, Value>> hash;
  const Scope* scope = nullptr;
  bool is_block = false;
  const Program* fn = nullptr;
  const Program* inverse = nullptr;

  Value Hash(std::string_view key) const {
    for (const auto& [k, v] : hash) {
      if (k == key) return v;
    }
    return Value();
  }
};

class Renderer {
 public:
  Renderer(std::shared_ptr<const HelperMap> helpers, std::size_t max_bytes)
      : helpers_(std::move(helpers)), max_bytes_(max_bytes) {}

  // The root frame holds @root, and since each later frame copies its parent's values, @root stays
  // readable at any depth.
  Result<std::string> Run(const Program& program, const Json& context) {
    Scope root;
    root.program = &program;
    auto data = std::make_shared<DataFrame>();
    data->Set("root", Value::Ref(context));
    root.data = data;
    root.depths.push_back(Value::Ref(context));
    std::string out;
    if (auto st = RenderBody(program, root, out); !st) return Fail(st.error());
    return out;
  }

  // Runs a block's program with a new context; a missing program renders nothing.
  Status RunProgram(const Program* program, const Value& context, const Scope& caller,
                    std::shared_ptr<const DataFrame> data, std::vector<Value> block_params, std::string& out) {
    if (program == nullptr) return Ok();
    Scope scope;
    scope.program = program;
    scope.block_params = std::move(block_params);
    scope.outer = &caller;
    scope.data = data ? std::move(data) : caller.data;
    if (SameContext(context, caller.context())) {
      scope.depths = caller.depths;
    } else {
      scope.depths.reserve(caller.depths.size() + 1);
      scope.depths.push_back(context);
      scope.depths.insert(scope.depths.end(), caller.depths.begin(), caller.depths.end());
    }
    return RenderBody(*program, scope, out);
  }

 private:
  // Every piece of output goes through here, so no text, nested ones
  // included, grows past the limit: the check comes before the append.
  Status Append(std::string& out, std::string_view piece) {
    // The first test keeps the subtraction from wrapping below zero. With a limit of 10 and 8
    // bytes written, a piece of 2 fits exactly (8 > 8 is false) and a piece of 3 is refused (8 >
    // 7).
    if (piece.size() > max_bytes_ || out.size() > max_bytes_ - piece.size()) return Fail(TooLarge());
    out += piece;
    return Ok();
  }
  Error TooLarge() const {
    return Error(fmt::format("the rendered text would exceed the limit of {} bytes ({:g} MiB)", max_bytes_,
                             static_cast<double>(max_bytes_) / (1024 * 1024)),
                 ErrorKind::kInvalidArgument);
  }

  Status RenderBody(const Program& program, const Scope& scope, std::string& out) {
    for (const Statement& s : program.body) {
      switch (s.kind) {
        case Statement::Kind::kContent:
          if (auto st = Append(out, s.value); !st) return st;
          break;
        case Statement::Kind::kComment:
          break;
        case Statement::Kind::kMustache: {
          auto value = Evaluate(s.call, scope, nullptr, /*is_sub=*/false);
          if (!value) return Fail(value.error());
          std::string text = ToText(*value);
          // Escaping only lengthens a text: one that is too long already is refused unescaped.
          if (auto st = Append(out, s.escaped && text.size() <= max_bytes_ ? EscapeHtml(text) : text); !st) {
            return st;
          }
          break;
        }
        case Statement::Kind::kBlock: {
          auto value = Evaluate(s.call, scope, &s, /*is_sub=*/false);
          if (!value) return Fail(value.error());
          // Block text goes in unescaped, since the mustaches inside the body were escaped as they
          // were rendered; a second pass would turn "&lt;" into "&amp;lt;".
          if (auto st = Append(out, ToText(*value)); !st) return st;
          break;
        }
        // Rendering a partial always ends in an error. A name given as a sub-expression is
        // evaluated just so that the message can show it, and a failure in that evaluation is
        // reported instead.
        case Statement::Kind::kPartial: {
          std::string name = s.call.head.original;
          if (s.call.head.kind == Expression::Kind::kSubExpression) {
            auto value = EvalExpression(s.call.head, scope);
            if (!value) return Fail(value.error());
            name = ToText(*value);
          }
          return Fail(RenderError(fmt::format("The partial {} could not be found", name)));
        }
      }
    }
    return Ok();
  }

  Result<Value> EvalExpression(const Expression& e, const Scope& scope) {
    switch (e.kind) {
      case Expression::Kind::kPath: return EvalPath(e, scope);
      case Expression::Kind::kSubExpression: return Evaluate(*e.sub, scope, nullptr, /*is_sub=*/true);
      case Expression::Kind::kString: return Value::Own(Json(e.string_value));
      case Expression::Kind::kNumber: return Value::Own(Json(e.number_value));
      case Expression::Kind::kBoolean: return Value::Own(Json(e.bool_value));
      // Null is an owned JSON null while undefined holds no JSON at all. Both insert as empty
      // text, but lookup and log spell them differently.
      case Expression::Kind::kNull: return Value::Own(Json(nullptr));
      case Expression::Kind::kUndefined: return Value();
    }
    return Value();
  }

  // Resolves the starting value, then follows the remaining parts with Lookup. Stepping above the
  // outermost context or frame gives undefined, not an error.
  Value EvalPath(const Expression& e, const Scope& scope) {
    std::size_t first = 0;
    Value v;
    if (e.data) {
      const DataFrame* frame = scope.data.get();
      // New frames are made by Each alone, so "@../" climbs loops and not blocks: inside an if
      // within two nested loops, "@../index" is still the outer loop's index.
      for (int d = 0; d < e.depth && frame != nullptr; ++d) frame = frame->parent.get();
      if (frame == nullptr || e.parts.empty()) return Value();
      v = frame->Get(e.parts[0]);
      first = 1;
    } else if (e.parts.empty()) {
      auto depth = static_cast<std::size_t>(e.depth);
      return depth < scope.depths.size() ? scope.depths[depth] : Value();
    } else if (auto param = e.depth == 0 && !IsScoped(e.original) ? FindBlockParam(scope, e.parts[0]) : std::nullopt) {
      // The first part named the block parameter and is used up, so for "item.name" the loop below
      // starts at "name". Writing "./item" or "../item" bypasses block parameters and reads the
      // context.
      v = *param;
      first = 1;
    } else {
      auto depth = static_cast<std::size_t>(e.depth);
      v = depth < scope.depths.size() ? scope.depths[depth] : Value();
    }
    for (std::size_t i = first; i < e.parts.size(); ++i) {
      // Returns the null or undefined met on the way, so a path through a null yields null and not
      // undefined.
      if (v.nullish()) return v;
      v = Lookup(v, e.parts[i]);
    }
    return v;
  }

  // A mustache, a block (with its statement) or a sub-expression: a helper's
  // call, or the value of its path.
  Result<Value> Evaluate(const Call& call, const Scope& scope, const Statement* block, bool is_sub) {
    Expression head = HeadAsPath(call.head);
    bool simple = IsSimple(head);
    bool block_param = simple && FindBlockParam(scope, head.parts[0]).has_value();
    bool has_args = !call.params.empty() || !call.hash.empty();
    bool is_helper = !block_param && (is_sub || has_args);
    bool eligible = !block_param && (is_helper || simple);
    // Null unless the head is simple. The next line may still dereference it, because a call that
    // is eligible without being a helper call can only be simple.
    const std::string* name = simple ? &head.parts[0] : nullptr;
    if (eligible && !is_helper && IsBuiltin(*name)) is_helper = true;

    if (simple && eligible && (helpers_->contains(*name) || IsBuiltin(*name))) return CallHelper(*name, call, scope, block);
    if (is_helper) {
      // Neither a helper nor anything callable.
      Value value = EvalPath(head, scope);
      // A name used with arguments, or in a sub-expression, has to be callable, and JSON values
      // never are. A truthy value and a missing one get different messages. With no positional
      // parameters, a falsy one is just undefined.
      if (Truthy(value)) return Fail(RenderError(fmt::format("{} is not a function", head.original)));
      if (!call.params.empty()) return Fail(RenderError(fmt::format("Missing helper: \"{}\"", head.original)));
      return Value();
    }
    Value value = EvalPath(head, scope);
    if (block == nullptr) return value;
    return BlockOfValue(value, scope, *block);
  }

  // {{#x}} where x is a value: a section shown for true, hidden for
  // false, null and empty lists, repeated for a list, entered otherwise.
  Result<Value> BlockOfValue(const Value& value, const Scope& scope, const Statement& block) {
    std::string out;
    Status st;
    const Value& self = scope.context();
    // Unlike if, this hides neither 0 nor an empty string: both reach the last branch, which
    // enters the block with that value as the context. The branches for true, false and null keep
    // the current context, so "../" is not shifted there.
    if (!value.nullish() && value->is_boolean() && value->get<bool>()) {
      st = RunProgram(block.program.get(), self, scope, nullptr, {}, out);
    } else if (value.nullish() || (value->is_boolean() && !value->get<bool>())) {
      st = RunProgram(block.inverse.get(), self, scope, nullptr, {}, out);
    } else if (value->is_array()) {
      if (value->empty()) {
        st = RunProgram(block.inverse.get(), self, scope, nullptr, {}, out);
      } else {
        // A list is handed to Each as if {{#each}} had been written, which gives the section
        // @index, @first and the rest as well as the block parameters.
        Invocation inv;
        inv.name = "each";
        inv.params = {value};
        inv.scope = &scope;
        inv.is_block = true;
        inv.fn = block.program.get();
        inv.inverse = block.inverse.get();
        return Each(inv);
      }
    } else {
      st = RunProgram(block.program.get(), value, scope, nullptr, {}, out);
    }
    if (!st) return Fail(st.error());
    return Value::Own(Json(std::move(out)));
  }

  Result<Value> CallHelper(const std::string& name, const Call& call, const Scope& scope, const Statement* block) {
    Invocation inv;
    inv.name = name;
    inv.scope = &scope;
    inv.is_block = block != nullptr;
    if (block != nullptr) {
      inv.fn = block->program.get();
      inv.inverse = block->inverse.get();
    }
    // All arguments are evaluated before the helper is chosen, in written order and in the
    // caller's scope, and the first failure ends the call. This happens even for helpers that will
    // reject the arguments.
    for (const Expression& p : call.params) {
      auto v = EvalExpression(p, scope);
      if (!v) return Fail(v.error());
      inv.params.push_back(std::move(*v));
    }
    for (const HashPair& pair : call.hash) {
      auto v = EvalExpression(pair.value, scope);
      if (!v) return Fail(v.error());
      inv.hash.emplace_back(pair.key, std::move(*v));
    }
    // Registered helpers are looked up before the builtins, so one registered as "if" replaces the
    // builtin in every call.
    if (auto it = helpers_->find(name); it != helpers_->end()) return CallRegistered(it->second, inv);
    if (name == "if") return If(inv, false);
    if (name == "unless") return If(inv, true);
    if (name == "each") return Each(inv);
    if (name == "with") return With(inv);
    if (name == "lookup") return LookupHelper(inv);
    return Log(inv);
  }

  Status NeedsBlock(const Invocation& inv) {
    if (inv.is_block) return Ok();
    // In a format string doubled braces print as single ones, so for if this reads "the helper if
    // needs a block: {{#if ...}}...{{/if}}".
    return Fail(RenderError(fmt::format("the helper {0} needs a block: {{{{#{0} ...}}}}...{{{{/{0}}}}}", inv.name)));
  }

  Result<Value> Text(Status st, std::string out) {
    if (!st) return Fail(st.error());
    return Value::Own(Json(std::move(out)));
  }

  Result<Value> If(const Invocation& inv, bool negate) {
    if (inv.params.size() != 1) {
      return Fail(RenderError(fmt::format("#{} requires exactly one argument", negate ? "unless" : "if")));
    }
    if (auto st = NeedsBlock(inv); !st) return Fail(st.error());
    const Value& cond = inv.params[0];
    bool include_zero = Truthy(inv.Hash("includeZero"));
    // IsEmpty does not count 0 as empty, so 0 is hidden by the first half alone, and
    // includeZero=true switches that half off. An empty list is truthy and is caught by the second
    // half. False, null and "" stay hidden either way.
    bool show = !((!include_zero && !Truthy(cond)) || IsEmpty(cond));
    if (negate) show = !show;
    std::string out;
    auto st = RunProgram(show ? inv.fn : inv.inverse, inv.scope->context(), *inv.scope, nullptr, {}, out);
    return Text(std::move(st), std::move(out));
  }

  // The value becomes both the new context and the first block parameter. Since 0 is not empty it
  // enters the block, while an empty list, a false or a null runs the inverse in the unchanged
  // context.
  Result<Value> With(const Invocation& inv) {
    if (inv.params.size() != 1) return Fail(RenderError("#with requires exactly one argument"));
    if (auto st = NeedsBlock(inv); !st) return Fail(st.error());
    const Value& context = inv.params[0];
    std::string out;
    Status st = IsEmpty(context) ? RunProgram(inv.inverse, inv.scope->context(), *inv.scope, nullptr, {}, out)
                                 : RunProgram(inv.fn, context, *inv.scope, nullptr, {context}, out);
    return Text(std::move(st), std::move(out));
  }

  Result<Value> Each(const Invocation& inv) {
    if (inv.params.empty()) return Fail(RenderError("Must pass iterator to #each"));
    if (inv.params.size() != 1) return Fail(RenderError("#each requires exactly one argument"));
    if (auto st = NeedsBlock(inv); !st) return Fail(st.error());
    const Value& items = inv.params[0];
    std::string out;
    std::size_t count = 0;
    // Runs the body once with a fresh frame, so one pass cannot see @-variables set for another.
    // All passes append to the same text, which makes the size limit cover the whole loop. For
    // {"b": 1, "2": 7} the first pass has @key "2", @index 0 and @first true, and the second has
    // @key "b", @index 1 and @last true.
    auto iteration = [&](Value item, Json key, std::size_t index, bool last) -> Status {
      auto frame = NewFrame(inv.scope->data);
      Value key_value = Value::Own(std::move(key));
      frame->Set("key", key_value);
      frame->Set("index", Value::Own(Json(index)));
      frame->Set("first", Value::Own(Json(index == 0)));
      frame->Set("last", Value::Own(Json(last)));
      return RunProgram(inv.fn, item, *inv.scope, std::move(frame), {item, key_value}, out);
    };
    if (!items.nullish() && items->is_array()) {
      for (std::size_t i = 0; i < items->size(); ++i, ++count) {
        if (auto st = iteration(Value::Ref((*items)[i]), Json(i), i, i + 1 == items->size()); !st) {
          return Fail(st.error());
        }
      }
    } else if (!items.nullish() && items->is_object()) {
      auto keys = ObjectKeys(*items);
      for (std::size_t i = 0; i < keys.size(); ++i, ++count) {
        if (auto st = iteration(Value::Ref(items->at(keys[i])), Json(keys[i]), i, i + 1 == keys.size()); !st) {
          return Fail(st.error());
        }
      }
    }
    // Also reached when the value is neither a list nor a record, so each over a text or a number
    // renders the inverse instead of failing.
    if (count == 0) {
      if (auto st = RunProgram(inv.inverse, inv.scope->context(), *inv.scope, nullptr, {}, out); !st) {
        return Fail(st.error());
      }
    }
    return Value::Own(Json(std::move(out)));
  }

  Result<Value> LookupHelper(const Invocation& inv) {
    // A falsy first parameter is returned as it is, before the count is checked, so looking into a
    // missing value renders as empty text.
    if (!inv.params.empty() && !Truthy(inv.params[0])) return inv.params[0];
    if (inv.params.size() != 2) return Fail(RenderError("lookup requires an object and a field"));
    const Value& field = inv.params[1];
    std::string key = field.undefined() ? "undefined" : field->is_null() ? "null" : ToText(*field);
    return Lookup(inv.params[0], key);
  }

  Result<Value> Log(const Invocation& inv) {
    int level = 1;
    Value given = inv.Hash("level");
    if (!given.nullish()) {
      static constexpr std::string_view kLevels[] = {"debug", "info", "warn", "error"};
      std::string name = unicode::ToLower(ToText(given));
      auto it = std::find(std::begin(kLevels), std::end(kLevels), name);
      // Names map to their position, so "WARN" becomes 2 once lowercased. Other text goes through
      // atoi, which gives 0 for a word it cannot read, and 0 is the debug level, which is not
      // logged.
      level = it != std::end(kLevels) ? static_cast<int>(it - std::begin(kLevels)) : std::atoi(name.c_str());
    }
    if (level >= 1) {
      std::string line;
      for (const Value& v : inv.params) {
        if (!line.empty()) line += ' ';
        line += v.undefined() ? "undefined" : (v->is_structured() ? DumpJson(*v) : v->is_null() ? "null" : ToText(*v));
      }
      TLOG("{}", line);
    }
    // Undefined inserts nothing, so a log call leaves no trace in the rendered text.
    return Value();
  }

  Result<Value> CallRegistered(const BlockHelper& helper, const Invocation& inv) {
    if (!inv.is_block || !inv.params.empty()) {
      return Fail(RenderError(fmt::format(
          "the helper {0} takes no parameters and needs a block: {{{{#{0}}}}}...{{{{/{0}}}}}", inv.name)));
    }
    // Hands the helper a way to render the block on demand. It holds references to this renderer
    // and this call, so it is usable only while the helper runs. Each call to Body renders again
    // into a new string, and a block without a main program gives an empty one.
    class BodyCall final : public BlockCall {
     public:
      BodyCall(Renderer& r, const Invocation& inv) : r_(r), inv_(inv) {}
      Result<std::string> Body() const override {
        std::string out;
        if (auto st = r_.RunProgram(inv_.fn, inv_.scope->context(), *inv_.scope, nullptr, {}, out); !st) {
          return Fail(st.error());
        }
        return out;
      }

     private:
      Renderer& r_;
      const Invocation& inv_;
    };
    auto text = helper(BodyCall(*this, inv));
    if (!text) return Fail(text.error());
    // The helper may have lengthened the text; RenderBody checks the size again when it appends
    // this value.
    return Value::Own(Json(std::move(*text)));
  }

  std::shared_ptr<const HelperMap> helpers_;
  const std::size_t max_bytes_;
};

}  // namespace

// Copies the current map, changes the copy and publishes it, so renders under way keep the helpers
// they started with. Registering a name again replaces its helper.
void RegisterBlockHelper(std::string name, BlockHelper helper) {
  Registry& r = Helpers();
  std::lock_guard lock(r.mu);
  auto next = std::make_shared<HelperMap>(*r.helpers);
  (*next)[std::move(name)] = std::move(helper);
  r.helpers = std::move(next);
}

Result<std::string> Render(const Program& program, const Json& context, std::size_t max_bytes) {
  std::shared_ptr<const HelperMap> helpers;
  {
    Registry& r = Helpers();
    std::lock_guard lock(r.mu);
    helpers = r.helpers;
  }
  return Renderer(std::move(helpers), max_bytes).Run(program, context);
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough for UTF-8, because the bytes of a multi-byte character never
  // equal one of these ASCII characters. Text that is already escaped is escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tolvar::agent::prompt_template
