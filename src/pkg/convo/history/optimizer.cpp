#include "pkg/convo/history/optimizer.h"

#include <algorithm>
#include <chrono>

#include "platform/unicode/unicode.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/duration.h"
#include "pkg/utils/json.h"

namespace tolvar::convo::history {

using aiclient::BlockRecords;
using aiclient::ContentBlock;
using aiclient::ContentBlocks;
using aiclient::Message;
using aiclient::MessageContent;

namespace {

int WordTokens(std::string_view text) { return static_cast<int>(1.3 * CountWords(text)); }

int JsonTokens(const Json& value) { return static_cast<int>(DumpJson(value).size() / 3) + 6; }

int FlatBlockTokens(const std::vector<ContentBlock>& blocks) {
  int total = 1;
  for (const ContentBlock& b : blocks) {
    if (b.type == "text") {
      total += WordTokens(b.text);
    } else if (b.type == "image" || b.type == "document") {
      total += 1024;
    } else {
      for (const auto& call : b.tool_calls) {
        total += static_cast<int>(call.name.size()) + static_cast<int>(DumpJson(call.input).size() / 3) + 10;
      }
    }
  }
  return total + 5;
}

int GenericListTokens(const Json& list) {
  int total = 1;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    const std::string kind = type != item.end() && type->is_string() ? type->get<std::string>() : "";
    if (kind == "text") {
      auto text = item.find("text");
      total += text != item.end() && text->is_string() ? WordTokens(text->get<std::string>()) : 0;
    } else if (kind == "image" || kind == "document") {
      total += 1024;
    } else {
      total += 100;
    }
  }
  return total + 5;
}

// The block types of a message's content, in order.
std::vector<std::string> BlockTypes(const MessageContent& content) {
  std::vector<std::string> types;
  auto add_json = [&](const Json& item) {
    if (item.is_object() && item.contains("type") && item["type"].is_string()) {
      types.push_back(item["type"].get<std::string>());
    }
  };
  if (const auto* flat = std::get_if<std::vector<ContentBlock>>(&content)) {
    for (const auto& b : *flat) types.push_back(b.type);
  } else if (const auto* typed = std::get_if<ContentBlocks>(&content)) {
    for (const auto& b : typed->content) types.emplace_back(aiclient::BlockType(b));
  } else if (const auto* records = std::get_if<BlockRecords>(&content)) {
    for (const auto& item : records->items) add_json(item);
  } else if (const auto& json = std::get<Json>(content); json.is_array()) {
    for (const auto& item : json) add_json(item);
  }
  return types;
}

bool IsToolResultMessage(const Message& m) {
  if (m.role != "user") return false;
  auto types = BlockTypes(m.content);
  return std::find(types.begin(), types.end(), "tool_result") != types.end();
}

}  // namespace

int CountWords(std::string_view text) { return static_cast<int>(unicode::CountWords(text)); }

int TokenEstimator::EstimateTokens(std::string_view, const MessageContent& content) const {
  int estimate;
  if (const auto* flat = std::get_if<std::vector<ContentBlock>>(&content)) {
    estimate = FlatBlockTokens(*flat);
  } else if (std::holds_alternative<BlockRecords>(content)) {
    // A provider's typed records are opaque here: only the list's own cost.
    estimate = 1 + 5;
  } else if (const auto* typed = std::get_if<ContentBlocks>(&content)) {
    estimate = JsonTokens(typed->ToJsonValue());
  } else {
    const Json& json = std::get<Json>(content);
    if (json.is_string()) estimate = WordTokens(json.get_ref<const std::string&>()) + 6;
    else if (json.is_array()) estimate = GenericListTokens(json);
    else estimate = JsonTokens(json);
  }
  return std::max(estimate, 3);
}

Optimizer NewOptimizer() { return Optimizer(); }

Optimizer& Optimizer::WithConfig(const Config& config) {
  config_ = config;
  return *this;
}

std::vector<Message> Optimizer::OptimizeHistory(std::vector<Message> messages) const {
  if ((config_.max_messages < 1 && config_.max_tokens < 1) || messages.empty()) return messages;

  std::vector<Message> system;
  std::vector<Message> others;
  for (auto& m : messages) {
    if (config_.preserve_system && m.role == "system") system.push_back(std::move(m));
    else others.push_back(std::move(m));
  }

  // `first` indexes the oldest kept message of `others`.
  std::size_t first = 0;
  if (config_.max_messages > 0 && others.size() > static_cast<std::size_t>(config_.max_messages)) {
    first = others.size() - config_.max_messages;
    TLOG("History optimizer: limited from {} to {} messages", others.size(), config_.max_messages);
  }

  if (config_.max_tokens > 0) {
    int total = 0;
    for (const auto& m : system) total += estimator_.EstimateTokens(m.role, m.content);
    const std::size_t before = others.size() - first;
    std::size_t kept_from = others.size();
    while (kept_from > first) {
      const Message& m = others[kept_from - 1];
      const int next = total + estimator_.EstimateTokens(m.role, m.content);
      if (next > config_.max_tokens) break;
      --kept_from;
      total = next;
    }
    TLOG("History optimizer: token-limited from {} to {} messages (est. tokens: {}/{})", before,
         others.size() - kept_from, total, config_.max_tokens);
    first = kept_from;
  }

  // A request without any conversation message, or one that opens with tool
  // results for calls it does not carry, is refused by the provider.
  if (!others.empty()) {
    const std::size_t newest = others.size() - 1;
    if (first > newest) first = newest;
    if (first == newest && first > 0 && IsToolResultMessage(others[first])) {
      --first;  // keep the call with its results
    } else {
      while (first < newest && first > 0 && IsToolResultMessage(others[first])) ++first;
    }
  }

  std::vector<Message> result = std::move(system);
  result.reserve(result.size() + others.size() - first);
  for (std::size_t i = first; i < others.size(); ++i) result.push_back(std::move(others[i]));
  return result;
}

std::vector<Message> OptimizeClaudeMessages(std::vector<Message> messages) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t before = messages.size();
  std::vector<Message> result = NewOptimizer().OptimizeHistory(std::move(messages));
  if (result.size() < before) {
    TLOG("History optimized: {} \u2192 {} messages in {}", before, result.size(),
         FormatDuration(std::chrono::steady_clock::now() - start));
  }
  return result;
}

}  // namespace tolvar::convo::history
