// Reads one streamed Messages answer (server-sent events) into a response
// record while reporting it through the client callback.
#pragma once

#include <string>
#include <vector>

#include "pkg/aiclient/client.h"
#include "pkg/aiclient/message.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "platform/http/client.h"

namespace tolvar::claude_api {

// Every raw line of the answer, for the turn log.
class RawResponseBuffer {
 public:
  RawResponseBuffer() { lines_.reserve(100); }
  void Add(std::string_view line) { lines_.emplace_back(line); }
  std::string String() const;
  bool empty() const { return lines_.empty(); }

 private:
  std::vector<std::string> lines_;
};

// `response` comes prepared with one empty text block; it keeps whatever
// arrived, also when the read fails. `raw` may be null.
Status ProcessStreamingResponse(const Context& ctx, http::Response& body, aiclient::MessageResponse& response,
                                const aiclient::StreamingCallback& callback, RawResponseBuffer* raw);

}  // namespace tolvar::claude_api
