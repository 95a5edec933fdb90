// One user turn as the in-process tools see it.
#pragma once

#include <string>

namespace tolvar::exchange {

struct ExchangeContext {
  std::string exchange_id{};
  std::string conversation_id{};
  std::string project_id{};
  std::string agent_id{};  // no registration fills it
};

}  // namespace tolvar::exchange
