// The model validation mode: one short prompt to every available model,
// failures sorted into categories, transient ones retried, and a report.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pkg/aimaker/model_info.h"
#include "pkg/aiwrapper/aiwrapper.h"
#include "pkg/utils/error.h"

namespace tolvar::cmd {

struct ValidationResult {
  std::string ModelID, DisplayName, Provider;
  bool Success = false;
  std::chrono::duration<double> Duration{0};
  std::string ErrorMsg, ErrorType, ResponseText;
  int ToolCalls = 0, ToolResults = 0;
};

class ValidationStreamer : public aiwrapper::ResponseStreamer {
 public:
  void Emit(const aiwrapper::StreamingCallbackData& record) override;
  std::vector<std::string> chunks;
  bool complete = false, hasError = false;
  std::string errorMsg;
  std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
  std::chrono::duration<double> duration{0};
  int toolCalls = 0, toolResults = 0;
};

std::string categorizeError(const std::string& text);

// What testModel needs from outside: one turn, and the pause before a retry.
struct ValidationDeps {
  std::function<Status(const Context& ctx, ValidationStreamer& streamer, const std::string& message,
                       const std::string& model_id)>
      run_turn;
  std::function<void(std::chrono::seconds)> pause;
  std::FILE* out = stdout;
};
ValidationDeps DefaultValidationDeps();

ValidationResult testModel(const aimaker::ModelInfo& model, const ValidationDeps& deps);
void printValidationSummary(const std::vector<ValidationResult>& results, std::FILE* out);
void runModelValidation(const ValidationDeps& deps);

}  // namespace tolvar::cmd
