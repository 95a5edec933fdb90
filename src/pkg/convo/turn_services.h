// What a chat turn takes from outside the conversation: provider clients and
// the facts of its project, read anew for every turn.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/aiclient/client.h"
#include "pkg/utils/error.h"

namespace tolvar::convo {

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  // An empty model is the factory's to resolve.
  virtual Result<std::unique_ptr<aiclient::AIClient>> CreateAIClient(
      const std::string& model, std::shared_ptr<aiclient::MessageLogger> logger) = 0;
  // The small client that writes titles.
  virtual Result<std::unique_ptr<aiclient::AIClient>> CreateLightAIClient(
      std::shared_ptr<aiclient::MessageLogger> logger) = 0;
};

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
  std::shared_ptr<ClientFactory> clients;
  ProjectLoader load_project;
};

}  // namespace tolvar::convo
