// The parse tree of a Handlebars template, as the renderer and the variable walk read it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tolvar::agent::prompt_template {

// 1-based; columns count code points.
struct Position {
  int line = 1;
  int column = 1;
};

struct Call;

struct Expression {
  enum class Kind { kPath, kSubExpression, kString, kNumber, kBoolean, kNull, kUndefined };
  Kind kind = Kind::kPath;
  Position pos;
  // Paths: the written text without brackets ("../title", "@index", "this.name").
  // Literals: the text a lookup by that literal uses ("foo" for "foo", "1.5" for 1.50).
  std::string original;

  // kPath
  bool data = false;
  int depth = 0;                   // one per leading ".."
  std::vector<std::string> parts;  // without the segments this, . and ..

  std::string string_value;        // kString
  double number_value = 0;         // kNumber
  bool bool_value = false;         // kBoolean
  std::shared_ptr<const Call> sub; // kSubExpression

  bool IsPath() const { return kind == Kind::kPath; }
  bool IsLiteral() const { return kind != Kind::kPath && kind != Kind::kSubExpression; }
};

struct HashPair {
  std::string key;
  Expression value;
};

// What mustaches, blocks, partials and sub-expressions share: a head, its
// parameters and its hash.
struct Call {
  Expression head;
  std::vector<Expression> params;
  std::vector<HashPair> hash;
};

struct StripFlags {
  bool open = false;   // "{{~"
  bool close = false;  // "~}}"
};

struct Program;

struct Statement {
  enum class Kind { kContent, kComment, kMustache, kBlock, kPartial };
  Kind kind = Kind::kContent;
  Position pos;

  // kContent: value is the text left after white-space control, original
  // the text as written. kComment: value is the comment's text.
  std::string value;
  std::string original;
  bool left_stripped = false;
  bool right_stripped = false;

  Call call;             // kMustache, kBlock, kPartial (head is the partial's name)
  bool escaped = true;   // kMustache: {{x}} rather than {{{x}}} or {{&x}}
  StripFlags strip;      // the statement's own tag; for blocks the opening tag

  // kBlock. Either program may be absent ({{^x}} has no main program
  // unless it has an {{else}}); an inverse that holds only an
  // {{else if ...}} block is marked chained.
  std::shared_ptr<Program> program;
  std::shared_ptr<Program> inverse;
  StripFlags inverse_strip;
  StripFlags close_strip;
};

struct Program {
  std::vector<Statement> body;
  std::vector<std::string> block_params;  // names given by "as |a b|"
  bool chained = false;
};

}  // namespace tolvar::agent::prompt_template
