// The variables a template uses, as the agent screens offer them for declaration.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agent/prompt_template/ast.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::agent::prompt_template {

struct TemplateVariable {
  std::string Name;        // the first part of the path
  std::string Path;        // the path as written: user.name, ../title
  bool IsHelper = false;   // helper names are never recorded
  std::string HelperName;  // the known helper whose parameter the path is
  std::string FullMatch;   // "{{" + path + "}}"

  bool operator==(const TemplateVariable&) const = default;
};

// {"name", "path", "is_helper", "helper_name" (left out when empty), "full_match"}.
Json ToJson(const TemplateVariable& v);

// Walks a parse tree and keeps one entry per root name, the last use winning.
class VariableVisitor {
 public:
  void VisitProgram(const Program& program);
  // The entries in the order their root names were first met.
  std::vector<TemplateVariable> Variables() const;

 private:
  void VisitStatement(const Statement& s);
  void VisitCall(const Call& call);
  void VisitParam(const Expression& e, const std::string& helper_name);
  void AddPath(const Expression& path, const std::string& helper_name);

  std::vector<std::string> order_;
  std::map<std::string, TemplateVariable> variables_;
};

// The root variables of the template; a template that does not parse fails
// with the parser's error.
Result<std::vector<TemplateVariable>> ExtractTemplateVariables(std::string_view text);

}  // namespace tolvar::agent::prompt_template
