// What a chat turn takes from outside the conversation: the client factory
// and the facts of its project, read anew for every turn.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/aimaker/aimaker.h"
#include "pkg/utils/error.h"

namespace tolvar::convo {

// The project as a turn sees it.
struct TurnProject {
  std::string default_model{};
  bool has_tool_selection = false;
  bool enable_all_tools = false;
  std::vector<std::string> selected_tools{};  // "<server id>.<tool name>"
  std::string context_text{};
};

// Loads the project and builds its context text; the errors carry the
// store's wording ("error loading project ...", "error building project
// context: ...").
using ProjectLoader = std::function<Result<TurnProject>(const std::string& project_id)>;

struct TurnServices {
  // Null: the process-wide factory, looked up for every turn.
  std::shared_ptr<aimaker::AIMaker> clients;
  ProjectLoader load_project;
};

// The process-wide client factory and the project store.
TurnServices DefaultTurnServices();

}  // namespace tolvar::convo
