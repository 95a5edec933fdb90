// What a chat turn takes from outside the conversation: the client factory,
// the settings, and the facts of its project, read anew for every turn.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/aimaker/aimaker.h"
#include "pkg/config/settings_source.h"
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
  // Null: the process-wide factory, taken when the conversation is made.
  std::shared_ptr<aimaker::AIMaker> clients;
  ProjectLoader load_project;
  // The prompts of a turn come from here. Null: the settings file.
  std::shared_ptr<const config::SettingsSource> settings{};
};

// The process-wide client factory, the settings file and the project store.
TurnServices DefaultTurnServices();
// `services` with its empty client factory and settings filled in as above.
TurnServices CompleteTurnServices(TurnServices services);

}  // namespace tolvar::convo
