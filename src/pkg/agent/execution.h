// One saved agent run: agents/<agent id>/executions/<execution id>.yaml,
// sent to the page as JSON under the same keys (the response with its JSON
// keys there, lower-cased field names in the file).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/aiclient/message.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/time.h"

namespace tolvar::agent {

// The values of one run's template variables, by name.
struct AgentInput {
  std::map<std::string, std::string> variables;
};

struct AgentExecution {
  std::string id;
  std::string agent_id;
  std::string agent_name;  // at the time of the run
  std::map<std::string, std::string> variables;  // with the defaults the run filled in
  std::optional<aiclient::MessageResponse> response;
  Timestamp created_at;    // when the run finished
  std::string project_id;  // left out when empty; stored only
  // Set only on a listed file that cannot be read as an execution: the id is
  // the file's name, the time its modification time.
  std::string damaged_error{};
  std::string damaged_path{};
};

// "exec-" and a whole KSUID, so ids sort by time of creation.
std::string generateExecutionID();

Json ToJson(const AgentExecution& e);
std::string ExecutionToYaml(const AgentExecution& e);
Result<AgentExecution> ExecutionFromYaml(std::string_view text);

}  // namespace tolvar::agent
