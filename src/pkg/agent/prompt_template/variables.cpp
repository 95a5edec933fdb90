/*
 * Collects the root variables of a template by parsing it and walking the tree without rendering.
 * A call's head and parameters are visited before the block's body and its inverse, and paths that
 * may be variables end in AddPath, which fills variables_ and order_ together. Both members keep
 * their contents between VisitProgram calls, so a reused visitor accumulates, and Variables reads
 * what has been gathered so far.
 */
#include "pkg/agent/prompt_template/variables.h"

#include <algorithm>
#include <array>

#include "pkg/agent/prompt_template/parser.h"

namespace tolvar::agent::prompt_template {
namespace {

// This list is separate from the registered block helpers: a helper missing here is recorded as a
// variable when it heads a call. The array size must match the entries, as a larger one would add
// empty names.
constexpr std::array<std::string_view, 15> kKnownHelpers = {
    "if", "unless", "each", "with", "lookup", "log", "lowercase", "uppercase",
    "capitalize", "eq", "ne", "lt", "gt", "lte", "gte"};

constexpr std::array<std::string_view, 10> kReservedWords = {
    "this", ".", "..", "./", "../", "else", "true", "false", "null", "undefined"};

bool Contains(auto& set, std::string_view name) { return std::find(set.begin(), set.end(), name) != set.end(); }

}  // namespace

Json ToJson(const TemplateVariable& v) {
  Json j = Json::object();
  // The order of these assignments shows in the dumped text, which the tests compare literally.
  j["name"] = v.Name;
  j["path"] = v.Path;
  j["is_helper"] = v.IsHelper;
  if (!v.HelperName.empty()) j["helper_name"] = v.HelperName;
  j["full_match"] = v.FullMatch;
  return j;
}

void VariableVisitor::VisitProgram(const Program& program) {
  for (const Statement& s : program.body) VisitStatement(s);
}

void VariableVisitor::VisitStatement(const Statement& s) {
  switch (s.kind) {
    case Statement::Kind::kMustache:
      VisitCall(s.call);
      break;
    case Statement::Kind::kBlock:
      VisitCall(s.call);
      if (s.program) VisitProgram(*s.program);
      if (s.inverse) VisitProgram(*s.inverse);
      break;
    case Statement::Kind::kPartial:
      // The partial's name is not a variable.
      for (const Expression& p : s.call.params) VisitParam(p, "");
      for (const HashPair& pair : s.call.hash) VisitParam(pair.value, "");
      break;
    case Statement::Kind::kContent:
    case Statement::Kind::kComment:
      break;
  }
}

void VariableVisitor::VisitCall(const Call& call) {
  // Stays empty unless the head is a known helper: {{foo bar}} records foo and bar without a
  // helper, {{lookup map key}} records map and key under lookup.
  std::string helper_name;
  const Expression& head = call.head;
  if (head.IsPath() && !head.parts.empty()) {
    const std::string& first = head.parts[0];
    if (Contains(kKnownHelpers, first)) {
      helper_name = first;
    } else if (!Contains(kReservedWords, first) && !head.data) {
      AddPath(head, "");
    }
  }
  for (const Expression& p : call.params) VisitParam(p, helper_name);
  for (const HashPair& pair : call.hash) VisitParam(pair.value, "");
}

void VariableVisitor::VisitParam(const Expression& e, const std::string& helper_name) {
  if (e.IsPath()) {
    AddPath(e, helper_name);
  } else if (e.kind == Expression::Kind::kSubExpression) {
    // The enclosing helper's name is dropped here, because the nested call finds its own from its
    // head. Literals match neither branch and record nothing.
    VisitCall(*e.sub);
  }
}

void VariableVisitor::AddPath(const Expression& path, const std::string& helper_name) {
  // Has to come before parts[0] is read; it also drops data paths such as @index.
  if (path.parts.empty() || path.data) return;
  const std::string& first = path.parts[0];
  if (Contains(kKnownHelpers, first) || Contains(kReservedWords, first)) return;
  // Tests the path as written, so this.title is skipped whatever its first part is, while ../title
  // passes and is recorded as title.
  if (path.original.size() > 4 && path.original.starts_with("this.")) return;
  // The whole entry is replaced, helper name included: {{#if a}}{{a}}{{/if}} ends with an empty
  // HelperName for a. The name joins order_ just once, on first insertion.
  auto [it, inserted] = variables_.insert_or_assign(
      first, TemplateVariable{first, path.original, false, helper_name, "{{" + path.original + "}}"});
  if (inserted) order_.push_back(first);
}

std::vector<TemplateVariable> VariableVisitor::Variables() const {
  std::vector<TemplateVariable> out;
  out.reserve(order_.size());
  // at() finds every name, since AddPath adds to order_ only what it has put into variables_.
  for (const auto& name : order_) out.push_back(variables_.at(name));
  return out;
}

Result<std::vector<TemplateVariable>> ExtractTemplateVariables(std::string_view text) {
  auto program = Parse(text);
  if (!program) return Fail(program.error());
  VariableVisitor visitor;
  visitor.VisitProgram(*program);
  return visitor.Variables();
}

}  // namespace tolvar::agent::prompt_template
