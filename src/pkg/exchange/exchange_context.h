// One user turn as the in-process tools see it, and the registry of the
// turns that run now.
//
// Thread safety: every method of ExchangeContextManager may be called from
// any thread; its lock is held for one map operation and never together
// with another lock. Records are never changed once registered.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tolvar::exchange {

struct ExchangeContext {
  std::string exchange_id{};
  std::string conversation_id{};
  std::string project_id{};
  std::string agent_id{};  // no registration fills it
  int agent_depth = 0;     // the agent runs around this exchange; 0 for a chat turn
};

class ExchangeContextManager {
 public:
  // Replaces a record with the same exchange id.
  void RegisterExchange(ExchangeContext context);
  // The very record that was registered, or none.
  std::shared_ptr<const ExchangeContext> GetContext(const std::string& exchange_id) const;
  // An id not registered is no error.
  void UnregisterExchange(const std::string& exchange_id);
  std::size_t GetActiveCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const ExchangeContext>> contexts_;
};

}  // namespace tolvar::exchange
