/*
 * Keeps the running exchanges in a map guarded by a shared mutex: lookups and counts share the
 * lock, changes take it alone.
 */
#include "pkg/exchange/exchange_context.h"

#include <mutex>

namespace tolvar::exchange {

void ExchangeContextManager::RegisterExchange(ExchangeContext context) {
  auto record = std::make_shared<const ExchangeContext>(std::move(context));
  std::unique_lock lock(mu_);
  // std::move is a mere cast here, so the key is still read from a live record.
  contexts_[record->exchange_id] = std::move(record);
}

std::shared_ptr<const ExchangeContext> ExchangeContextManager::GetContext(const std::string& exchange_id) const {
  std::shared_lock lock(mu_);
  auto it = contexts_.find(exchange_id);
  // The caller shares ownership, so the record stays valid after it is unregistered or replaced.
  return it == contexts_.end() ? nullptr : it->second;
}

void ExchangeContextManager::UnregisterExchange(const std::string& exchange_id) {
  std::unique_lock lock(mu_);
  contexts_.erase(exchange_id);
}

std::size_t ExchangeContextManager::GetActiveCount() const {
  std::shared_lock lock(mu_);
  return contexts_.size();
}

}  // namespace tolvar::exchange
