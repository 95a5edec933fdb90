/*
 * Trims the text statements of a parsed template in place, so that tags alone on a line leave no
 * blank line behind and tilde marks eat the white space beside them. The walk goes depth first: a
 * block's inner programs are finished before the text around the block is touched. Each visited
 * tag reports what it asks for, and the enclosing program checks the neighbouring text before it
 * trims. Those checks read a statement's original text while the trims change its value, so an
 * earlier trim cannot alter a later decision.
 */
#include "pkg/agent/prompt_template/whitespace.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::agent::prompt_template {
namespace {

using Body = std::vector<Statement>;

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool AllWs(std::string_view s) {
  for (char c : s) {
    if (!IsWs(c)) return false;
  }
  return true;
}

// A line break after which only white space follows (or, when allowed, only
// white space at all).
bool EndsWithBlankLine(std::string_view s, bool allow_start) {
  // Only the part after the last line break matters: "a\n  " ends with a blank line, "a\n b" does
  // not.
  auto nl = s.rfind('\n');
  if (nl == std::string_view::npos) return allow_start && AllWs(s);
  return AllWs(s.substr(nl + 1));
}

// Only white space before a line break (or, when allowed, only white space).
bool StartsWithBlankLine(std::string_view s, bool allow_end) {
  auto nl = s.find('\n');
  if (nl == std::string_view::npos) return allow_end && AllWs(s);
  return AllWs(s.substr(0, nl));
}

// Whether the statement before index i (the end when absent) is white space
// up to a line break; at the root the template's start counts too.
bool IsPrevWhitespace(const Body& body, std::optional<std::size_t> index, bool is_root) {
  std::size_t i = index.value_or(body.size());
  // With nothing before it, a tag at the root starts the template and so starts a line; inside a
  // block the opening tag stands before it on the same line.
  if (i == 0) return is_root;
  const Statement& prev = body[i - 1];
  if (prev.kind != Statement::Kind::kContent) return false;
  // Text without a line break passes only as the root's first statement. In "  {{! c}}" the two
  // blanks are the whole line so far, but in "{{x}}  {{! c}}" another tag shares the line.
  bool has_sibling = i >= 2;
  return EndsWithBlankLine(prev.original, !(has_sibling || !is_root));
}

bool IsNextWhitespace(const Body& body, std::optional<std::size_t> index, bool is_root) {
  // Without an index the first statement is meant, which is how a block looks at the text just
  // inside its opening tag.
  std::size_t next_index = index ? *index + 1 : 0;
  if (next_index >= body.size()) return is_root;
  const Statement& next = body[next_index];
  if (next.kind != Statement::Kind::kContent) return false;
  bool has_sibling = next_index + 1 < body.size();
  return StartsWithBlankLine(next.original, !(has_sibling || !is_root));
}

// Trims the text after index i (the first statement when absent): all white
// space when multiple, else the rest of the line and its break, once.
void OmitRight(Body& body, std::optional<std::size_t> index, bool multiple = false) {
  std::size_t i = index ? *index + 1 : 0;
  if (i >= body.size()) return;
  Statement& current = body[i];
  // A single trim runs once per side, since two tags may both claim the same text and a second
  // pass would eat the next line as well.
  if (current.kind != Statement::Kind::kContent || (!multiple && current.right_stripped)) return;
  std::string& v = current.value;
  std::size_t cut = 0;
  if (multiple) {
    while (cut < v.size() && IsWs(v[cut])) ++cut;
  } else {
    while (cut < v.size() && (v[cut] == ' ' || v[cut] == '\t')) ++cut;
    // A "\r\n" pair goes as one break: " \r\nfoo" becomes "foo", while " \n\nfoo" keeps its second
    // break.
    if (cut < v.size() && v[cut] == '\r') ++cut;
    if (cut < v.size() && v[cut] == '\n') ++cut;
  }
  v.erase(0, cut);
  current.right_stripped = cut > 0;
}

// Trims the text before index i (the last statement when absent).
bool OmitLeft(Body& body, std::optional<std::size_t> index, bool multiple = false) {
  if (index ? *index == 0 : body.empty()) return false;
  std::size_t i = index ? *index - 1 : body.size() - 1;
  Statement& current = body[i];
  if (current.kind != Statement::Kind::kContent || (!multiple && current.left_stripped)) return false;
  std::string& v = current.value;
  // The single trim stops at the line break and keeps it: "a\n  " becomes "a\n", so the line
  // before the tag still ends.
  std::size_t keep = v.size();
  if (multiple) {
    while (keep > 0 && IsWs(v[keep - 1])) --keep;
  } else {
    while (keep > 0 && (v[keep - 1] == ' ' || v[keep - 1] == '\t')) --keep;
  }
  bool stripped = keep != v.size();
  v.resize(keep);
  current.left_stripped = stripped;
  return stripped;
}

// What a tag asks of the text around it. The first two come from tildes and apply as they are; the
// standalone ones are half an answer, which VisitProgram completes by looking at the outer
// neighbours.
struct Strip {
  bool open = false;
  bool close = false;
  bool open_standalone = false;
  bool close_standalone = false;
  bool inline_standalone = false;
};

class Control {
 public:
  void VisitProgram(Program* program) {
    if (program == nullptr) return;
    // The first program visited is the root; the flag must be set before the loop, as nested
    // programs come back through this method.
    bool is_root = !root_seen_;
    root_seen_ = true;
    Body& body = program->body;
    for (std::size_t i = 0; i < body.size(); ++i) {
      Statement& current = body[i];
      // Nested programs are trimmed within this call, before the text outside the block.
      std::optional<Strip> strip = Visit(current);
      if (!strip) continue;
      bool prev_ws = IsPrevWhitespace(body, i, is_root);
      bool next_ws = IsNextWhitespace(body, i, is_root);
      bool open_standalone = strip->open_standalone && prev_ws;
      bool close_standalone = strip->close_standalone && next_ws;
      bool inline_standalone = strip->inline_standalone && prev_ws && next_ws;

      // The tilde trims take line breaks too, so they go first; where they removed something, the
      // single trims below find the side already stripped and leave it.
      if (strip->close) OmitRight(body, i, true);
      if (strip->open) OmitLeft(body, i, true);

      if (inline_standalone) {
        OmitRight(body, i);
        OmitLeft(body, i);
      }
      if (open_standalone) {
        // An opening tag alone on its line takes the break after it, which lies in the block's
        // first program, and the indentation before it, which lies in the outer body.
        Program* inner = current.program ? current.program.get() : current.inverse.get();
        OmitRight(inner->body, std::nullopt);
        OmitLeft(body, i);
      }
      if (close_standalone) {
        OmitRight(body, i);
        Program* inner = current.inverse ? current.inverse.get() : current.program.get();
        OmitLeft(inner->body, std::nullopt);
      }
    }
  }

 private:
  std::optional<Strip> Visit(Statement& s) {
    switch (s.kind) {
      case Statement::Kind::kContent:
        return std::nullopt;
      case Statement::Kind::kMustache:
        return Strip{.open = s.strip.open, .close = s.strip.close};
      case Statement::Kind::kComment:
      case Statement::Kind::kPartial:
        return Strip{.open = s.strip.open, .close = s.strip.close, .inline_standalone = true};
      case Statement::Kind::kBlock:
        return VisitBlock(s);
    }
    return std::nullopt;
  }

  Strip VisitBlock(Statement& block) {
    VisitProgram(block.program.get());
    VisitProgram(block.inverse.get());

    // A block with only an inverse is treated as if that were its main program, so one of the two
    // must be present.
    Program* program = block.program ? block.program.get() : block.inverse.get();
    Program* inverse = block.program ? block.inverse.get() : nullptr;
    Program* first_inverse = inverse;
    Program* last_inverse = inverse;
    // A chained inverse merely wraps a further block. The text beside the tag lies in that block's
    // own program, and the wrapper would offer no text statement to trim.
    if (inverse && inverse->chained) {
      first_inverse = inverse->body[0].program.get();
      while (last_inverse->chained) last_inverse = last_inverse->body.back().program.get();
    }

    Strip strip{
        .open = block.strip.open,
        .close = block.close_strip.close,
        .open_standalone = IsNextWhitespace(program->body, std::nullopt, false),
        .close_standalone = IsPrevWhitespace((first_inverse ? first_inverse : program)->body, std::nullopt, false),
    };

    if (block.strip.close) OmitRight(program->body, std::nullopt, true);

    if (inverse) {
      if (block.inverse_strip.open) OmitLeft(program->body, std::nullopt, true);
      if (block.inverse_strip.close) OmitRight(first_inverse->body, std::nullopt, true);
      if (block.close_strip.open) OmitLeft(last_inverse->body, std::nullopt, true);
      // A standalone {{else}}.
      if (IsPrevWhitespace(program->body, std::nullopt, false) &&
          IsNextWhitespace(first_inverse->body, std::nullopt, false)) {
        OmitLeft(program->body, std::nullopt);
        OmitRight(first_inverse->body, std::nullopt);
      }
    } else if (block.close_strip.open) {
      OmitLeft(program->body, std::nullopt, true);
    }
    return strip;
  }

  bool root_seen_ = false;
};

}  // namespace

// Each call needs a fresh Control, as a used one would take the next root for a nested program.
void ApplyWhitespaceControl(Program& root) { Control().VisitProgram(&root); }

}  // namespace tolvar::agent::prompt_template
