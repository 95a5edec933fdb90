/*
 * Turns template text into a Program tree, or into an error that names the line and column. Parse
 * first builds a LineIndex over the text, which the Lexer and the Parser both hold by reference.
 * The Lexer cuts the whole text into tokens that own their text and end with kEof; the Parser then
 * walks them by recursive descent, and the finished tree goes through ApplyWhitespaceControl. The
 * first error at any stage ends the work, so a partial tree is not returned.
 */
#include "pkg/agent/prompt_template/parser.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/agent/prompt_template/js_number.h"
#include "pkg/agent/prompt_template/whitespace.h"
#include "platform/unicode/unicode.h"

namespace tolvar::agent::prompt_template {
namespace {

// An opener's text runs from "{{" through its marker, "~" included, so StripOf and TagText can
// read it back later. kComment and kInverse hold a whole tag in one token and have no kClose after
// them.
enum class Tok {
  kContent, kComment,
  kOpen, kOpenUnescaped, kOpenBlock, kOpenEndBlock, kOpenInverse, kOpenInverseChain,
  kInverse, kOpenPartial, kClose, kCloseUnescaped, kOpenSexpr, kCloseSexpr,
  kId, kSep, kData, kString, kNumber, kBoolean, kNull, kUndefined, kEquals,
  kOpenBlockParams, kCloseBlockParams, kInvalid, kEof,
};

struct Token {
  Tok type;
  std::string text;  // as written, except kContent (unescaped) and kString (unquoted)
  std::size_t offset;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Characters that end a name: white space and the punctuation of the syntax.
bool IsIdChar(char c) {
  // The bytes of multi-byte UTF-8 characters are not in the stop list, so names may contain
  // letters outside ASCII.
  if (IsSpace(c)) return false;
  static constexpr std::string_view kStop = "!\"#%&'()*+,./;<=>@[\\]^`{|}~";
  return kStop.find(c) == std::string_view::npos;
}

// What may follow a name.
bool IsIdLookahead(char c) {
  return IsSpace(c) || c == '=' || c == '~' || c == '}' || c == '/' || c == '.' || c == ')' || c == '|';
}

// What may follow a literal.
bool IsLiteralLookahead(char c) { return IsSpace(c) || c == '~' || c == '}' || c == ')'; }

// Maps byte offsets to lines and columns for messages and tree positions.
class LineIndex {
 public:
  // starts_ holds the byte offset at which each line begins, in rising order. The leading 0 means
  // that At finds a line even in an empty text.
  explicit LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  // Positions are asked for in increasing order, so columns are counted on
  // from the last answer when it lies on the same line.
  Position At(std::size_t offset) const {
    // The kEof token sits at the text's size, so an offset at the end must give a position too.
    offset = std::min(offset, text_.size());
    // For "ab\ncd" starts_ is {0, 3}. Offset 4 lies past both, so the line is 2; one code point
    // lies between 3 and 4, so the column is 2.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    std::size_t line = static_cast<std::size_t>(it - starts_.begin());
    std::size_t start = starts_[line - 1];
    std::size_t from = start;
    std::size_t column = 0;
    // An earlier offset or another line fails this test and is counted from the line's start. That
    // happens when a block asks for its opener's position after its body was parsed; the answer is
    // the same, only slower to get.
    if (last_line_ == line && last_offset_ <= offset) {
      from = last_offset_;
      column = last_column_;
    }
    column += unicode::CountCodePoints(text_.substr(from, offset - from));
    last_line_ = line;
    last_offset_ = offset;
    last_column_ = column;
    return Position{static_cast<int>(line), static_cast<int>(column) + 1};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
  mutable std::size_t last_line_ = 0;
  mutable std::size_t last_offset_ = 0;
  mutable std::size_t last_column_ = 0;
};

// The lexer's and the parser's own failures are built here, so they share one wording and one
// error kind. The text in what is an argument and not a format string, so its braces come out as
// written.
Error ParseError(const LineIndex& lines, std::size_t offset, std::string_view what) {
  Position p = lines.At(offset);
  return Error(fmt::format("Parse error on line {}, column {}: {}", p.line, p.column, what),
               ErrorKind::kInvalidArgument);
}

// Switches between two modes: LexContent takes plain text up to a tag, LexMustache takes one tag.
// Each gets a byte offset and returns the one where the other goes on. Run moves tokens_ out, so a
// Lexer is good for one run.
class Lexer {
 public:
  Lexer(std::string_view s, const LineIndex& lines) : s_(s), lines_(lines) {}

  Result<std::vector<Token>> Run() {
    std::size_t i = 0;
    while (i < s_.size()) {
      i = LexContent(i);
      if (i >= s_.size()) break;
      auto next = LexMustache(i);
      if (!next) return Fail(next.error());
      i = *next;
    }
    // The parser relies on this last token: it keeps the token list from being empty and is what
    // reads past the end return.
    Push(Tok::kEof, "", s_.size());
    return std::move(tokens_);
  }

 private:
  // The clamp is needed because substr throws when its start lies beyond the end of the text.
  bool At(std::size_t i, std::string_view what) const { return s_.substr(std::min(i, s_.size())).starts_with(what); }
  // Past the end this gives '\0', so lookahead needs no bounds check of its own.
  char Ch(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  void Push(Tok type, std::string text, std::size_t offset) { tokens_.push_back(Token{type, std::move(text), offset}); }
  std::size_t SkipSpace(std::size_t i) const {
    while (i < s_.size() && IsSpace(s_[i])) ++i;
    return i;
  }

  // Text up to the next "{{"; "\{{" keeps the mustache as text and "\\{{"
  // keeps one backslash before a real mustache. Returns where "{{" starts.
  std::size_t LexContent(std::size_t i) {
    for (;;) {
      std::size_t open = s_.find("{{", i);
      if (open == std::string_view::npos) {
        if (i < s_.size()) Push(Tok::kContent, std::string(s_.substr(i)), i);
        return s_.size();
      }
      std::string_view text = s_.substr(i, open - i);
      if (text.ends_with("\\\\")) {
        Push(Tok::kContent, std::string(text.substr(0, text.size() - 1)), i);
        return open;
      }
      if (text.ends_with("\\")) {
        if (text.size() > 1) Push(Tok::kContent, std::string(text.substr(0, text.size() - 1)), i);
        // The escaped mustache is text up to the next "{{" (or an escape of one).
        std::size_t k = open + 2;
        while (k < s_.size() && !At(k, "{{") && !At(k, "\\{{") && !At(k, "\\\\{{")) ++k;
        // For a\{{b}} c{{d}} the content tokens are "a" and "{{b}} c", and the loop goes on at
        // "{{d}}". The opener is kept in the text without its backslash.
        Push(Tok::kContent, std::string(s_.substr(open, k - open)), open);
        i = k;
        continue;
      }
      if (!text.empty()) Push(Tok::kContent, std::string(text), i);
      return open;
    }
  }

  // Reads the opener at start, which must point at "{{", and returns the offset after the whole
  // tag. The order of the tests matters, as several openers begin with the same characters.
  Result<std::size_t> LexMustache(std::size_t start) {
    std::size_t p = start + 2;
    if (Ch(p) == '~') ++p;
    auto open = [&](Tok type, std::size_t end) {
      Push(type, std::string(s_.substr(start, end - start)), start);
      return end;
    };
    std::size_t i;
    // Tested before the single characters, because the third brace would otherwise pass for the
    // start of "{{{".
    if (At(start, "{{{{")) return Fail(ParseError(lines_, start, "raw blocks ({{{{...}}}}) are not supported"));
    char c = Ch(p);
    if (c == '>') {
      i = open(Tok::kOpenPartial, p + 1);
    } else if (c == '#' && Ch(p + 1) == '>') {
      return Fail(ParseError(lines_, start, "partial blocks ({{#> ...}}) are not supported"));
    } else if (c == '#' && Ch(p + 1) == '*') {
      return Fail(ParseError(lines_, start, "decorators ({{#* ...}}) are not supported"));
    } else if (c == '#') {
      i = open(Tok::kOpenBlock, p + 1);
    } else if (c == '/') {
      i = open(Tok::kOpenEndBlock, p + 1);
    } else if (c == '^' && InverseEnd(p + 1)) {
      // "{{^}}" means the same as "{{else}}" and gives the same token. In "{{^x}}" the name stands
      // before the braces, so InverseEnd fails and the tag opens an inverted block further down.
      return open(Tok::kInverse, *InverseEnd(p + 1));
    } else if (auto e = ElseAt(p); e && InverseEnd(*e)) {
      return open(Tok::kInverse, *InverseEnd(*e));
    } else if (c == '^') {
      i = open(Tok::kOpenInverse, p + 1);
    } else if (e) {
      // For "{{else if a}}" the opener token is "{{else", and LexInside goes on with " if a}}" as
      // the head and parameters of the new block.
      i = open(Tok::kOpenInverseChain, *e);
    } else if (c == '{') {
      i = open(Tok::kOpenUnescaped, p + 1);
    } else if (c == '&') {
      i = open(Tok::kOpen, p + 1);
    } else if (At(p, "!--")) {
      // A comment opened with "!--" may contain "}}" and ends only at "--}}" or "--~}}". After a
      // miss the search moves on by one character, so in "---}}" the second dash is tried and
      // matches.
      for (std::size_t k = p + 3;; ++k) {
        k = s_.find("--", k);
        if (k == std::string_view::npos) return Fail(ParseError(lines_, start, "unclosed comment: \"--}}\" is missing"));
        std::size_t q = k + 2;
        if (Ch(q) == '~') ++q;
        if (At(q, "}}")) return open(Tok::kComment, q + 2);
      }
    } else if (c == '!') {
      std::size_t k = s_.find("}}", p + 1);
      if (k == std::string_view::npos) return Fail(ParseError(lines_, start, "unclosed comment: \"}}\" is missing"));
      return open(Tok::kComment, k + 2);
    } else if (c == '*') {
      return Fail(ParseError(lines_, start, "decorators ({{* ...}}) are not supported"));
    } else {
      // No marker was found, so the opener is only "{{" or "{{~" and the name is left for
      // LexInside.
      i = open(Tok::kOpen, p);
    }
    return LexInside(i);
  }

  // After "^" or "else": optional space, "~" and "}}"; the end of the tag.
  std::optional<std::size_t> InverseEnd(std::size_t k) const {
    k = SkipSpace(k);
    if (Ch(k) == '~') ++k;
    if (At(k, "}}")) return k + 2;
    return std::nullopt;
  }

  // "else" after optional space, not the start of a longer name.
  std::optional<std::size_t> ElseAt(std::size_t k) const {
    k = SkipSpace(k);
    // The check on the next character keeps a name such as "elsewhere" from being cut into "else"
    // and "where".
    if (!At(k, "else") || IsIdChar(Ch(k + 4))) return std::nullopt;
    return k + 4;
  }

  // The tokens inside one tag, up to its closing braces.
  Result<std::size_t> LexInside(std::size_t i) {
    for (;;) {
      i = SkipSpace(i);
      // The text ran out inside a tag. No error is raised here; the parser meets kEof where it
      // wants the closing braces and reports that.
      if (i >= s_.size()) return i;
      char c = s_[i];
      if (c == '(') { Push(Tok::kOpenSexpr, "(", i); ++i; continue; }
      if (c == ')') { Push(Tok::kCloseSexpr, ")", i); ++i; continue; }
      if (c == '=') { Push(Tok::kEquals, "=", i); ++i; continue; }
      if (At(i, "..")) { Push(Tok::kId, "..", i); i += 2; continue; }
      // A lone dot is a name when something that can follow a name comes next, as in "{{.}}" or
      // "./a". In "a.b" a letter follows, so the dot is a separator.
      if (c == '.' && IsIdLookahead(Ch(i + 1)) && i + 1 < s_.size()) { Push(Tok::kId, ".", i); ++i; continue; }
      if (c == '.' || c == '/') { Push(Tok::kSep, std::string(1, c), i); ++i; continue; }
      // Longer closers come first. If "}}" were tried before "}}}", the last brace of "{{{x}}}"
      // would be left over as text.
      if (At(i, "}~}}")) { Push(Tok::kCloseUnescaped, "}~}}", i); return i + 4; }
      if (At(i, "}}}")) { Push(Tok::kCloseUnescaped, "}}}", i); return i + 3; }
      if (At(i, "~}}")) { Push(Tok::kClose, "~}}", i); return i + 3; }
      if (At(i, "}}")) { Push(Tok::kClose, "}}", i); return i + 2; }
      if (c == '"' || c == '\'') {
        std::string value;
        std::size_t k = i + 1;
        for (; k < s_.size() && s_[k] != c; ++k) {
          // The backslash is dropped only before the quote that opened the string; before any
          // other character it stays in the value.
          if (s_[k] == '\\' && Ch(k + 1) == c) ++k;
          value += s_[k];
        }
        if (k >= s_.size()) return Fail(ParseError(lines_, i, "unterminated string"));
        Push(Tok::kString, std::move(value), i);
        i = k + 1;
        continue;
      }
      if (c == '@') { Push(Tok::kData, "@", i); ++i; continue; }
      // Literals are tried before names, since "true" and "12" are made of name characters too.
      if (auto lit = Literal(i)) { i = *lit; continue; }
      // "as" is special only when white space and then "|" follow, so a variable called "as" can
      // still be used.
      if (At(i, "as") && IsSpace(Ch(i + 2))) {
        std::size_t k = SkipSpace(i + 2);
        if (Ch(k) == '|') { Push(Tok::kOpenBlockParams, std::string(s_.substr(i, k + 1 - i)), i); i = k + 1; continue; }
      }
      if (c == '|') { Push(Tok::kCloseBlockParams, "|", i); ++i; continue; }
      if (IsIdChar(c)) {
        std::size_t k = i;
        while (k < s_.size() && IsIdChar(s_[k])) ++k;
        if (k == s_.size() || IsIdLookahead(s_[k])) {
          Push(Tok::kId, std::string(s_.substr(i, k - i)), i);
          i = k;
          continue;
        }
      } else if (c == '[') {
        // The brackets stay in the token's text so that ParsePath can tell [this] from this. A
        // backslash can escape "]" or another backslash inside them.
        std::string text = "[";
        std::size_t k = i + 1;
        for (; k < s_.size() && s_[k] != ']'; ++k) {
          if (s_[k] == '\\' && (Ch(k + 1) == ']' || Ch(k + 1) == '\\')) ++k;
          text += s_[k];
        }
        if (k < s_.size()) {
          Push(Tok::kId, text + "]", i);
          i = k + 1;
          continue;
        }
      }
      char32_t cp;
      // Takes a whole code point, so the message does not show half a character. Lexing of this
      // tag stops here; no rule of the parser accepts kInvalid, so the parse fails at this token
      // or before it.
      std::size_t len = unicode::DecodeRune(s_, i, &cp);
      Push(Tok::kInvalid, std::string(s_.substr(i, len)), i);
      return i + len;
    }
  }

  // true, false, null, undefined and numbers, each only before a tag's end,
  // a space or ")"; otherwise the same letters are a name.
  std::optional<std::size_t> Literal(std::size_t i) {
    static constexpr std::pair<std::string_view, Tok> kWords[] = {
        {"true", Tok::kBoolean}, {"false", Tok::kBoolean}, {"undefined", Tok::kUndefined}, {"null", Tok::kNull}};
    for (auto [word, type] : kWords) {
      // "=" and "." are not accepted after the word, so "true=1" is still a key with a value and
      // "null.x" is still a path.
      if (At(i, word) && IsLiteralLookahead(Ch(i + word.size())) && i + word.size() < s_.size()) {
        Push(type, std::string(word), i);
        return i + word.size();
      }
    }
    std::size_t k = i;
    if (Ch(k) == '-') ++k;
    std::size_t digits = k;
    while (Ch(k) >= '0' && Ch(k) <= '9') ++k;
    // A minus sign alone, or no digit at all, is not a number. "12abc" has digits but fails the
    // lookahead below, and is then read as a name.
    if (k == digits) return std::nullopt;
    std::size_t int_end = k;
    if (Ch(k) == '.' && Ch(k + 1) >= '0' && Ch(k + 1) <= '9') {
      ++k;
      while (Ch(k) >= '0' && Ch(k) <= '9') ++k;
    }
    for (std::size_t end : {k, int_end}) {
      if (end < s_.size() && IsLiteralLookahead(s_[end])) {
        Push(Tok::kNumber, std::string(s_.substr(i, end - i)), i);
        return end;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  const LineIndex& lines_;
  std::vector<Token> tokens_;
};

// Looks at the third character of the opener and the third from the end of the closer: "{{~#" and
// "~}}" set both flags. For a tag held in one token, callers pass the same text twice.
StripFlags StripOf(std::string_view open, std::string_view close) {
  return StripFlags{open.size() > 2 && open[2] == '~', close.size() >= 3 && close[close.size() - 3] == '~'};
}

std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::kEof: return "the end of the template";
    case Tok::kContent: return "text";
    case Tok::kString: return fmt::format("the string \"{}\"", t.text);
    default: return fmt::format("'{}'", t.text);
  }
}

// An opening tag of a block: {{#x ...}}, {{^x ...}} or {{else x ...}}.
struct OpenTag {
  Call call;
  std::vector<std::string> block_params;
  StripFlags strip;
  std::size_t offset;
};

// What follows a block's main program: {{else}} and its program, or a chain of
// {{else x}} blocks.
struct InverseAndProgram {
  StripFlags strip;
  std::shared_ptr<Program> program;
  // Set only by ParseInverseChain; it tells MakeBlock that the program holds a single block which
  // still needs closing flags.
  bool chain = false;
};

struct CloseTag {
  Expression name;
  StripFlags strip;
  std::size_t offset;
};

// pos_ is the only cursor, and each parse method leaves it after what it consumed. There is no
// backtracking over alternatives: one token, or two where a key may start, decides which rule
// applies.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const LineIndex& lines) : t_(std::move(tokens)), lines_(lines) {}

  Result<Program> Run() {
    auto program = ParseProgram();
    if (!program) return Fail(program.error());
    const Token& t = Peek();
    if (t.type != Tok::kEof) {
      // ParseProgram stops at closers and at else tags without judging them. At the top level no
      // block is open, so each gets its own message here.
      if (t.type == Tok::kOpenEndBlock) return Fail(Err(t, fmt::format("{} closes no open block", TagText(pos_))));
      if (t.type == Tok::kInverse || t.type == Tok::kOpenInverseChain) return Fail(Err(t, "{{else}} outside a block"));
      return Fail(Unexpected(t));
    }
    return program;
  }

 private:
  // Reads past the end keep returning kEof. t_ does not change after construction, so the token
  // references that methods hold stay valid while deeper calls move pos_.
  const Token& Peek(std::size_t ahead = 0) const { return t_[std::min(pos_ + ahead, t_.size() - 1)]; }
  const Token& Next() { return t_[std::min(pos_++, t_.size() - 1)]; }
  Error Err(const Token& t, std::string_view what) const { return ParseError(lines_, t.offset, what); }
  Error Unexpected(const Token& t) const { return Err(t, fmt::format("unexpected {}", Describe(t))); }
  Error Expected(std::string_view what) const {
    return Err(Peek(), fmt::format("expected {}, got {}", what, Describe(Peek())));
  }
  // "{{#if}}" for the tag whose opener is token i, for messages.
  std::string TagText(std::size_t i) const {
    // Builds the tag from its opener and first path only: "{{~#each a.b as |x|}}" comes out as
    // "{{#each}}", with no parameters and no "~".
    std::string out = t_[i].text;
    std::erase(out, '~');
    ++i;
    if (i < t_.size() && t_[i].type == Tok::kData) out += t_[i++].text;
    if (i < t_.size()) out += t_[i++].text;
    while (i + 1 < t_.size() && t_[i].type == Tok::kSep && t_[i + 1].type == Tok::kId) {
      out += t_[i].text + t_[i + 1].text;
      i += 2;
    }
    return out + "}}";
  }

  // Bounds the recursion, which uses the native stack for each nested block, {{else x}} link and
  // sub-expression. Every new rule that can contain itself needs this call before it goes deeper.
  Status Enter(const Token& at) {
    if (++nesting_ > kMaxNesting) {
      return Fail(Err(at, fmt::format("blocks and sub-expressions nest deeper than {} levels", kMaxNesting)));
    }
    return Ok();
  }
  // Called only when a rule succeeds. An error abandons the whole parse, so the count no longer
  // matters then.
  void Leave() { --nesting_; }

  // The token that ends the program is left in place for the caller, which knows whether it may
  // stand there.
  Result<Program> ParseProgram() {
    Program program;
    for (;;) {
      const Token& t = Peek();
      switch (t.type) {
        case Tok::kEof:
        case Tok::kOpenEndBlock:
        case Tok::kInverse:
        case Tok::kOpenInverseChain:
          return program;
        default:
          break;
      }
      auto statement = ParseStatement();
      if (!statement) return Fail(statement.error());
      program.body.push_back(std::move(*statement));
    }
  }

  Result<Statement> ParseStatement() {
    const Token& t = Next();
    Statement s;
    s.pos = lines_.At(t.offset);
    switch (t.type) {
      case Tok::kContent:
        s.kind = Statement::Kind::kContent;
        s.value = s.original = t.text;
        return s;
      case Tok::kComment: {
        s.kind = Statement::Kind::kComment;
        s.strip = StripOf(t.text, t.text);
        std::string_view v = t.text;
        // "{{!-- note --}}" loses "{{", "!" and "--" at the front, then "}}" and "--" at the back,
        // which leaves " note " with its spaces.
        v.remove_prefix(2);
        if (v.starts_with("~")) v.remove_prefix(1);
        v.remove_prefix(1);  // "!"
        if (v.starts_with("--")) v.remove_prefix(2);
        else if (v.starts_with("-")) v.remove_prefix(1);
        v.remove_suffix(2);
        if (v.ends_with("~")) v.remove_suffix(1);
        if (v.ends_with("--")) v.remove_suffix(2);
        else if (v.ends_with("-")) v.remove_suffix(1);
        s.value = std::string(v);
        return s;
      }
      case Tok::kOpen:
      case Tok::kOpenUnescaped: {
        bool unescaped = t.type == Tok::kOpenUnescaped;
        s.kind = Statement::Kind::kMustache;
        // The marker follows an optional "~", so it is the fourth character of "{{~{" but the
        // third of "{{{" and "{{&". A plain "{{" or "{{~" has none and stays escaped.
        char flag = t.text.size() > 3 && t.text[2] == '~' ? t.text[3] : (t.text.size() > 2 ? t.text[2] : '\0');
        s.escaped = flag != '{' && flag != '&';
        auto call = ParseCall(/*allow_sub_head=*/false);
        if (!call) return Fail(call.error());
        s.call = std::move(*call);
        const Token& close = Peek();
        // The closer must match the opener's form. "{{x}}}" is refused, since the lexer reads its
        // three braces as kCloseUnescaped.
        Tok want = unescaped ? Tok::kCloseUnescaped : Tok::kClose;
        if (close.type != want) return Fail(Expected(unescaped ? "'}}}'" : "'}}'"));
        Next();
        s.strip = StripOf(t.text, close.text);
        return s;
      }
      case Tok::kOpenPartial: {
        s.kind = Statement::Kind::kPartial;
        auto call = ParseCall(/*allow_sub_head=*/true);
        if (!call) return Fail(call.error());
        s.call = std::move(*call);
        if (Peek().type != Tok::kClose) return Fail(Expected("'}}'"));
        s.strip = StripOf(t.text, Next().text);
        return s;
      }
      case Tok::kOpenBlock:
      case Tok::kOpenInverse: {
        // Steps back onto the opener, because ParseBlock needs its index for later messages and
        // reads it again itself.
        --pos_;
        return ParseBlock();
      }
      default:
        return Fail(Unexpected(t));
    }
  }

  // {{#x}} ... [{{else}} ... | {{else y}} ...] {{/x}}, and {{^x}} ... [{{else}} ...] {{/x}}.
  Result<Statement> ParseBlock() {
    std::size_t open_index = pos_;
    const Token& opener = Peek();
    bool inverted = opener.type == Tok::kOpenInverse;
    if (auto st = Enter(opener); !st) return Fail(st.error());
    auto open = ParseOpenTag();
    if (!open) return Fail(open.error());
    auto program = ParseProgram();
    if (!program) return Fail(program.error());
    std::optional<InverseAndProgram> rest;
    if (Peek().type == Tok::kInverse) {
      auto r = ParseInverseAndProgram();
      if (!r) return Fail(r.error());
      rest = std::move(*r);
    } else if (Peek().type == Tok::kOpenInverseChain) {
      if (inverted) return Fail(Err(Peek(), "{{else ...}} cannot follow an inverted block {{^...}}"));
      auto r = ParseInverseChain();
      if (!r) return Fail(r.error());
      rest = std::move(*r);
    }
    auto close = ParseCloseTag(open_index);
    if (!close) return Fail(close.error());
    // Compares the written paths without brackets: {{#[foo]}} may close with {{/foo}}, but
    // {{#a.b}} does not close with {{/a/b}}.
    if (open->call.head.original != close->name.original) {
      return Fail(ParseError(lines_, close->offset,
                             fmt::format("{} doesn't match {}", open->call.head.original, close->name.original)));
    }
    Leave();
    std::optional<StripFlags> close_strip = close->strip;
    return MakeBlock(std::move(*open), std::make_shared<Program>(std::move(*program)), std::move(rest), close_strip,
                     inverted);
  }

  Statement MakeBlock(OpenTag open, std::shared_ptr<Program> program, std::optional<InverseAndProgram> rest,
                      std::optional<StripFlags> close_strip, bool inverted) {
    Statement s;
    s.kind = Statement::Kind::kBlock;
    s.pos = lines_.At(open.offset);
    // Set before the swap below, so that the names stay with the body that directly follows the
    // opening tag, also in an inverted block.
    program->block_params = std::move(open.block_params);
    std::shared_ptr<Program> inverse;
    if (rest) {
      // A chained block has no closing tag of its own, so it takes the flags from the block around
      // it. Index 0 exists because ParseInverseChain puts exactly one statement in its wrapper.
      if (rest->chain && close_strip) rest->program->body[0].close_strip = *close_strip;
      s.inverse_strip = rest->strip;
      inverse = rest->program;
    }
    // In {{^x}}A{{else}}B{{/x}} the program becomes B and the inverse A. Without an {{else}} the
    // program is null after the swap.
    if (inverted) std::swap(program, inverse);
    s.call = std::move(open.call);
    s.program = std::move(program);
    s.inverse = std::move(inverse);
    s.strip = open.strip;
    if (close_strip) s.close_strip = *close_strip;
    return s;
  }

  Result<InverseAndProgram> ParseInverseAndProgram() {
    const Token& t = Next();
    InverseAndProgram r;
    // The whole {{else}} is one token, so its text serves as both opener and closer.
    r.strip = StripOf(t.text, t.text);
    auto program = ParseProgram();
    if (!program) return Fail(program.error());
    r.program = std::make_shared<Program>(std::move(*program));
    return r;
  }

  // {{else x ...}} program [another {{else ...}}]: a block of its own, held
  // as the only statement of the outer block's inverse.
  Result<InverseAndProgram> ParseInverseChain() {
    // For {{#if a}}1{{else if b}}2{{else}}3{{/if}} the outer inverse holds one block, "if b", with
    // 2 as its program and 3 as its inverse. The {{/if}} is not consumed here; the outermost
    // ParseBlock takes it.
    const Token& opener = Peek();
    if (auto st = Enter(opener); !st) return Fail(st.error());
    auto open = ParseOpenTag();
    if (!open) return Fail(open.error());
    // Copied now because open is moved into MakeBlock before the flags are needed for the result.
    StripFlags open_strip = open->strip;
    auto program = ParseProgram();
    if (!program) return Fail(program.error());
    std::optional<InverseAndProgram> rest;
    if (Peek().type == Tok::kInverse) {
      auto r = ParseInverseAndProgram();
      if (!r) return Fail(r.error());
      rest = std::move(*r);
    } else if (Peek().type == Tok::kOpenInverseChain) {
      auto r = ParseInverseChain();
      if (!r) return Fail(r.error());
      rest = std::move(*r);
    }
    Leave();
    std::optional<StripFlags> close_strip;
    // The next else tag is what ends this link's body, so its flags act as this block's closing
    // flags. The last link has none here and gets them from the MakeBlock call around it.
    if (rest) close_strip = rest->strip;
    Statement inner = MakeBlock(std::move(*open), std::make_shared<Program>(std::move(*program)), std::move(rest),
                                close_strip, false);
    auto wrapper = std::make_shared<Program>();
    wrapper->body.push_back(std::move(inner));
    wrapper->chained = true;
    return InverseAndProgram{open_strip, std::move(wrapper), true};
  }

  Result<OpenTag> ParseOpenTag() {
    const Token& t = Next();
    OpenTag open;
    open.offset = t.offset;
    auto call = ParseCall(/*allow_sub_head=*/false);
    if (!call) return Fail(call.error());
    open.call = std::move(*call);
    if (Peek().type == Tok::kOpenBlockParams) {
      // "as |item i|" gives the names "item" and "i"; an empty list is refused.
      Next();
      while (Peek().type == Tok::kId) open.block_params.push_back(Segment(Next().text));
      if (open.block_params.empty()) return Fail(Expected("a block parameter name"));
      if (Peek().type != Tok::kCloseBlockParams) return Fail(Expected("'|'"));
      Next();
    }
    if (Peek().type != Tok::kClose) return Fail(Expected("'}}'"));
    open.strip = StripOf(t.text, Next().text);
    return open;
  }

  Result<CloseTag> ParseCloseTag(std::size_t open_index) {
    const Token& t = Peek();
    // By now the block has already used its one {{else}}, so another one gets a message that
    // points back to the opening tag.
    if (t.type == Tok::kInverse || t.type == Tok::kOpenInverseChain) {
      Position p = lines_.At(t_[open_index].offset);
      // This text is a format string, so the four braces print as two.
      return Fail(Err(t, fmt::format("a second {{{{else}}}} in {} opened at line {}, column {}", TagText(open_index),
                                     p.line, p.column)));
    }
    if (t.type != Tok::kOpenEndBlock) {
      Position p = lines_.At(t_[open_index].offset);
      return Fail(Err(t, fmt::format("{} opened at line {}, column {} is never closed, got {}", TagText(open_index),
                                     p.line, p.column, Describe(t))));
    }
    Next();
    CloseTag close;
    close.offset = t.offset;
    auto name = ParseHelperName();
    if (!name) return Fail(name.error());
    close.name = std::move(*name);
    if (Peek().type != Tok::kClose) return Fail(Expected("'}}'"));
    close.strip = StripOf(t.text, Next().text);
    return close;
  }

  // head param* hash?; the head of a partial may be a sub-expression.
  Result<Call> ParseCall(bool allow_sub_head) {
    Call call;
    if (allow_sub_head && Peek().type == Tok::kOpenSexpr) {
      auto sub = ParseSubExpression();
      if (!sub) return Fail(sub.error());
      call.head = std::move(*sub);
    } else {
      auto head = ParseHelperName();
      if (!head) return Fail(head.error());
      call.head = std::move(*head);
    }
    for (;;) {
      const Token& t = Peek();
      // A name followed by "=" begins the key=value part. Without the second token of lookahead it
      // would be taken as a parameter. In "link x href=url", x is a parameter and href a key.
      if (t.type == Tok::kId && Peek(1).type == Tok::kEquals) break;
      // Anything that cannot start a parameter ends the call. The token stays in place, and the
      // caller checks that it is the right closer.
      if (!StartsParam(t.type)) return call;
      auto param = ParseParam();
      if (!param) return Fail(param.error());
      call.params.push_back(std::move(*param));
    }
    while (Peek().type == Tok::kId && Peek(1).type == Tok::kEquals) {
      std::string key = Segment(Next().text);
      Next();
      if (!StartsParam(Peek().type)) return Fail(Expected(fmt::format("a value for {}=", key)));
      auto value = ParseParam();
      if (!value) return Fail(value.error());
      // Pairs keep their written order, and a repeated key is stored again rather than replaced.
      call.hash.push_back(HashPair{std::move(key), std::move(*value)});
    }
    // The loop above ends at the first token that is not a key, so in "f a=1 b" the b is caught
    // here.
    if (StartsParam(Peek().type)) return Fail(Err(Peek(), "parameters must come before key=value pairs"));
    return call;
  }

  // Must list the same tokens that ParseParam accepts: those of ParseHelperName and an opening
  // parenthesis.
  static bool StartsParam(Tok t) {
    switch (t) {
      case Tok::kId: case Tok::kData: case Tok::kString: case Tok::kNumber: case Tok::kBoolean:
      case Tok::kNull: case Tok::kUndefined: case Tok::kOpenSexpr:
        return true;
      default:
        return false;
    }
  }

  Result<Expression> ParseParam() {
    if (Peek().type == Tok::kOpenSexpr) return ParseSubExpression();
    return ParseHelperName();
  }

  Result<Expression> ParseSubExpression() {
    const Token& open = Next();
    if (auto st = Enter(open); !st) return Fail(st.error());
    auto call = ParseCall(/*allow_sub_head=*/false);
    if (!call) return Fail(call.error());
    if (Peek().type != Tok::kCloseSexpr) return Fail(Expected("')'"));
    Next();
    Leave();
    Expression e;
    e.kind = Expression::Kind::kSubExpression;
    e.pos = lines_.At(open.offset);
    e.original = call->head.original;
    e.sub = std::make_shared<Call>(std::move(*call));
    return e;
  }

  // A path, a data path or a literal.
  Result<Expression> ParseHelperName() {
    const Token& t = Peek();
    Expression e;
    e.pos = lines_.At(t.offset);
    switch (t.type) {
      case Tok::kString:
        e.kind = Expression::Kind::kString;
        e.string_value = e.original = t.text;
        Next();
        return e;
      case Tok::kNumber:
        e.kind = Expression::Kind::kNumber;
        e.number_value = std::strtod(t.text.c_str(), nullptr);
        e.original = FormatNumber(e.number_value);
        Next();
        return e;
      case Tok::kBoolean:
        e.kind = Expression::Kind::kBoolean;
        e.bool_value = t.text == "true";
        e.original = t.text;
        Next();
        return e;
      case Tok::kNull:
      case Tok::kUndefined:
        e.kind = t.type == Tok::kNull ? Expression::Kind::kNull : Expression::Kind::kUndefined;
        e.original = t.text;
        Next();
        return e;
      case Tok::kData:
        Next();
        if (Peek().type != Tok::kId) return Fail(Expected("a name after '@'"));
        // Passes the "@" token on, so that the expression's position is that of the sign and not
        // of the name.
        return ParsePath(true, t);
      case Tok::kId:
        return ParsePath(false, t);
      default:
        return Fail(Expected("a name or a value"));
    }
  }

  // Brackets around a segment make it literal: [this] is a name, not the context.
  static std::string Segment(const std::string& text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
    return text;
  }

  // The next token must be a kId; both callers check that. "../a.b" gives depth 1, the parts a and
  // b, and the original "../a.b".
  Result<Expression> ParsePath(bool data, const Token& first) {
    Expression e;
    e.kind = Expression::Kind::kPath;
    e.pos = lines_.At(first.offset);
    e.data = data;
    e.original.assign(data ? 1 : 0, '@');
    for (bool more = true; more;) {
      const Token& id = Next();
      std::string part = Segment(id.text);
      // Segment changes the text only when it removes brackets, so a difference means that the
      // name was bracketed.
      bool literal = part != id.text;
      e.original += part;
      if (!literal && (part == ".." || part == "." || part == "this")) {
        // Context steps may stand only at the front: "../this" passes, "a/../b" does not, and
        // "a.[this]" passes because the brackets make it a plain name.
        if (!e.parts.empty()) return Fail(Err(id, fmt::format("Invalid path: {}", e.original)));
        if (part == "..") ++e.depth;
      } else {
        e.parts.push_back(std::move(part));
      }
      more = Peek().type == Tok::kSep;
      if (more) {
        e.original += Next().text;
        // A number does not count as a name here: "items.0" before the closing braces is refused,
        // while "items.[0]" works.
        if (Peek().type != Tok::kId) return Fail(Expected("a name after the separator"));
      }
    }
    return e;
  }

  std::vector<Token> t_;
  const LineIndex& lines_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
};

}  // namespace

Result<Program> Parse(std::string_view text) {
  LineIndex lines(text);
  auto tokens = Lexer(text, lines).Run();
  if (!tokens) return Fail(tokens.error());
  auto program = Parser(std::move(*tokens), lines).Run();
  if (!program) return Fail(program.error());
  // Runs last, on the complete tree, and changes it in place.
  ApplyWhitespaceControl(*program);
  return program;
}

}  // namespace tolvar::agent::prompt_template
