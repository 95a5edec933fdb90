#include "pkg/aiwrapper/aiwrapper.h"

namespace tolvar::aiwrapper {

Json ToJson(const LLMRequestOptions& o) {
  Json j{{"message", o.message},
         {"file_paths", o.file_paths},
         {"context_contents", o.context_contents},
         {"markdown_response", o.markdown_response},
         {"project_id", o.project_id}};
  if (!o.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : o.tools) tools.push_back(mcp_collection::ToJson(t));
    j["tools"] = std::move(tools);
  }
  return j;
}

Json ToJson(const Usage& u) { return Json{{"input_tokens", u.input_tokens}, {"output_tokens", u.output_tokens}}; }

Json ToJson(const ToolUsage& u) {
  return Json{{"tool_id", u.tool_id},
              {"tool_name", u.tool_name},
              {"operation_type", u.operation_type},
              {"input_tokens", u.input_tokens},
              {"output_tokens", u.output_tokens}};
}

Json ToJson(const ToolResultContent& r) {
  Json j{{"type", r.type}, {"tool_use_id", r.tool_use_id}};
  if (!r.content.empty()) j["content"] = r.content;
  if (r.is_error) j["is_error"] = true;
  return j;
}

Json ToJson(const StreamingCallbackData& d) {
  Json j{{"type", d.type}};
  if (!d.content.empty()) j["content"] = d.content;
  if (!d.model.empty()) j["model"] = d.model;
  j["tool_call"] = aiclient::ToJson(d.tool_call);
  j["tool_result"] = ToJson(d.tool_result);
  if (!d.title_update.empty()) j["title_update"] = d.title_update;
  j["messageID"] = d.message_id;
  if (d.token_usage) j["token_usage"] = ToJson(*d.token_usage);
  if (d.tool_usage) j["tool_usage"] = ToJson(*d.tool_usage);
  if (!d.exchange_id.empty()) j["exchange_id"] = d.exchange_id;
  if (d.user_content) j["user_content"] = d.user_content->ToJsonValue();
  return j;
}

Json ToJson(const MessageResponse& r) {
  return Json{{"id", r.id}, {"model", r.model}, {"stop_reason", r.stop_reason}, {"usage", ToJson(r.usage)}};
}

void FrontendStreamer::Emit(const StreamingCallbackData& record) {
  if (app_ctx_ == nullptr) return;
  app_ctx_->Emit(conversation_id_ + "stream", ToJson(record));
}

}  // namespace tolvar::aiwrapper
