// Scripted stand-ins for a provider client, the client factory, the tool
// source and the page, shared by the store's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/aiclient/client.h"
#include "pkg/aiwrapper/aiwrapper.h"
#include "pkg/convo/turn_services.h"
#include "platform/desktop/emitter.h"
#include "pkg/tool_source/tool_source.h"

namespace tolvar::convo::fakes {

// One request of a script: the records it streams, then what it returns.
struct Step {
  // RunTurn builds the answer from these records, so text a test wants saved belongs here as
  // chunks and not in the response.
  std::vector<aiclient::StreamingCallbackData> records{};
  // RunTurn takes the model, the token counts or the error from this.
  Result<aiclient::MessageResponse> response = aiclient::MessageResponse{};
  // Runs after the records, before the return; may block on the context.
  std::function<Result<aiclient::MessageResponse>(const Context&)> after_records{};
};

inline aiclient::StreamingCallbackData Rec(std::string type, std::string content = {}) {
  return {.type = std::move(type), .content = std::move(content)};
}

// RunTurn adds the counts up over a turn's requests: 10 and 5 followed by 20 and 7 come out as 30
// and 12. The first model that isn't empty stays.
inline aiclient::MessageResponse Resp(std::string model, int in, int out) {
  return {.model = std::move(model), .usage = {in, out}};
}

// What the fake client saw; shared so tests read it after the turn.
struct ClientLog {
  // One log serves all the clients made with it, so this guards the fields below across clients as
  // well as threads.
  std::mutex mu;
  std::vector<std::string> system;
  std::vector<std::string> tool_names;
  // Tells a turn that offered no tools (0) from one that passed an empty list.
  int with_tools_calls = 0;
  std::vector<std::vector<aiclient::MessageHistoryItem>> histories;
  std::vector<std::string> prompts;
};

// Plays one step per request, with a single position shared by plain and streaming requests. The
// position lives in the client, so a new client starts again at the first step.
class FakeClient : public aiclient::AIClient {
 public:
  FakeClient(std::vector<Step> script, std::shared_ptr<ClientLog> log) : script_(std::move(script)), log_(log) {}

  void AddSystemMessage(const std::string& text) override {
    std::lock_guard l(log_->mu);
    log_->system.push_back(text);
  }
  void WithTools(std::vector<tool_call::LLMToolDefinition> tools) override {
    std::lock_guard l(log_->mu);
    ++log_->with_tools_calls;
    log_->tool_names.clear();
    for (auto& t : tools) log_->tool_names.push_back(t.name);
  }
  Result<aiclient::MessageResponse> SendMessageRequest(const Context& ctx, const std::string& prompt, int) override {
    {
      // Released before the step runs, because after_records may block while a test reads the log.
      std::lock_guard l(log_->mu);
      log_->prompts.push_back(prompt);
    }
    Step& s = Next();
    // When after_records is set its result wins and the step's response is ignored.
    if (s.after_records) return s.after_records(ctx);
    return s.response;
  }
  Result<aiclient::MessageResponse> SendStreamingRequest(const Context&, const std::vector<aiclient::Message>&,
                                                         const aiclient::StreamingCallback&) override {
    return Fail("not used");
  }
  Result<aiclient::MessageResponse> SendStreamingRequestWithHistory(
      const Context& ctx, const std::vector<aiclient::MessageHistoryItem>& history,
      const aiclient::StreamingCallback& callback) override {
    {
      std::lock_guard l(log_->mu);
      // Copied per request, so a test can compare what the model was sent before and after a tool
      // ran. In RunTurn the first one ends with the turn's still empty answer.
      log_->histories.push_back(history);
    }
    Step& s = Next();
    // The callback runs in line: RunTurn's handler executes a tool_calls record here, and its
    // result is in the answer before this request returns. That result makes RunTurn ask again.
    for (const auto& r : s.records) callback(r);
    if (s.after_records) return s.after_records(ctx);
    return s.response;
  }

 private:
  Step& Next() {
    // The last step repeats: two steps and three requests give steps 0, 1, 1. The script must not
    // be empty. If the repeated step calls a tool, RunTurn goes on until kMaxRequestsPerTurn.
    Step& s = script_[std::min(next_, script_.size() - 1)];
    ++next_;
    return s;
  }
  std::vector<Step> script_;
  size_t next_ = 0;
  std::shared_ptr<ClientLog> log_;
};

// Hands out scripted clients; the light client answers titles. Agents and
// turns ask for clients from several threads at once, as of the real maker;
// tests set the fields before and read them after.
class FakeFactory : public aimaker::AIMaker {
 public:
  std::vector<Step> script;
  // GenerateTitle reads the first block's text, so a conversation without a title becomes "A
  // title".
  std::vector<Step> title_script{Step{.response = aiclient::MessageResponse{
                                          .content = {aiclient::ContentBlock{.type = "text", .text = "A title"}}}}};
  std::shared_ptr<ClientLog> log = std::make_shared<ClientLog>();
  // Apart from log, so title prompts don't mix with the turn's own requests.
  std::shared_ptr<ClientLog> title_log = std::make_shared<ClientLog>();
  std::vector<std::string> models;
  std::optional<Error> create_error;
  std::optional<Error> light_error;
  bool logger_given = false;
  std::mutex mu;  // guards models and logger_given while clients are made

  Result<std::unique_ptr<aiclient::AIClient>> CreateAIClient(
      std::string_view model, std::shared_ptr<aiclient::MessageLogger> logger) override {
    std::lock_guard l(mu);
    // Noted before create_error is looked at, so a refused request still shows which model was
    // asked for.
    models.emplace_back(model);
    logger_given = logger != nullptr;
    if (create_error) return Fail(*create_error);
    return std::make_unique<FakeClient>(script, log);
  }
  Result<std::unique_ptr<aiclient::AIClient>> CreateLightAIClient(
      std::shared_ptr<aiclient::MessageLogger>) override {
    // An error here makes SendStreamingRequestWithOptions2 use its fallback title; the turn goes
    // on.
    if (light_error) return Fail(*light_error);
    return std::make_unique<FakeClient>(title_script, title_log);
  }
  std::vector<aimaker::ModelInfo> GetModels() override { return {}; }
};

class FakeToolSource : public tool_source::IMCPServer {
 public:
  // A returned error becomes a tool result marked as an error, with the error's message as its
  // text.
  std::function<Result<Json>(const Context&, const Json&)> execute = [](const Context&, const Json&) -> Result<Json> {
    return Json("ok");
  };
  std::vector<tool_call::LLMToolDefinition> tools{{"weather_lookup", "Looks up the weather", Json::object()},
                                                       {"files_read", "Reads a file", Json::object()}};
  std::mutex mu;
  std::vector<Json> calls;
  // ExecuteTool adds "call id" to the same list, so a turn with one tool call reads "+", "call",
  // "-" in order.
  std::vector<std::string> exchanges;  // "+id conversation project" / "-id"
  std::vector<std::string> filtered_with;

  Result<Json> ExecuteTool(const Context& ctx, const Json& call, const std::string& exchange_id) override {
    {
      // Released before execute runs, so a test's function may block or lock mu itself.
      std::lock_guard l(mu);
      calls.push_back(call);
      exchanges.push_back("call " + exchange_id);
    }
    return execute(ctx, call);
  }
  std::vector<tool_call::LLMToolDefinition> GetAllTools() override { return tools; }
  std::vector<tool_call::LLMToolDefinition> GetFilteredToolsList(const std::vector<std::string>& entries) override {
    std::vector<tool_call::LLMToolDefinition> out;
    for (const auto& e : entries) {
      filtered_with.push_back(e);
      std::string name = e;
      // Entries are written with dots, tools with underscores: "weather.lookup" finds
      // "weather_lookup". An unknown entry adds nothing, and a repeated one adds its tool twice.
      std::replace(name.begin(), name.end(), '.', '_');
      for (const auto& t : tools) {
        if (t.name == name) out.push_back(t);
      }
    }
    return out;
  }
  void RegisterExchangeContext(const std::string& exchange_id, const std::string& conversation_id,
                               const std::string& project_id) override {
    std::lock_guard l(mu);
    exchanges.push_back("+" + exchange_id + " " + conversation_id + " " + project_id);
  }
  void UnregisterExchangeContext(const std::string& exchange_id) override {
    std::lock_guard l(mu);
    exchanges.push_back("-" + exchange_id);
  }
};

// The page: keeps every record as JSON text.
class Page : public desktop::EventEmitter {
 public:
  void Emit(const std::string& name, const Json& value) override {
    std::lock_guard l(mu_);
    // Pushed under one lock with the record, so the same index in both lists means the same event.
    names_.push_back(name);
    records_.push_back(value);
  }
  std::vector<Json> Records() {
    std::lock_guard l(mu_);
    return records_;
  }
  std::vector<std::string> Names() {
    std::lock_guard l(mu_);
    return names_;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    // Works on the copy from Records(), which takes mu_ itself; holding mu_ here would deadlock.
    // Each record needs a string under "type".
    for (auto& r : Records()) out.push_back(r["type"].get<std::string>());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<Json> records_;
};

// Keeps the typed records where Page keeps JSON. The two lists run in parallel; hold mu to read
// them while a turn is still running.
class Collector : public aiwrapper::ResponseStreamer {
 public:
  void Emit(const aiwrapper::StreamingCallbackData& record) override {
    std::lock_guard l(mu);
    types.push_back(record.type);
    records.push_back(record);
  }
  std::mutex mu;
  std::vector<std::string> types;
  std::vector<aiwrapper::StreamingCallbackData> records;
};

}  // namespace tolvar::convo::fakes
