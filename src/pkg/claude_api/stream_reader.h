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

// Every raw line of the answer, for the turn log, joined by line feeds into
// one growing buffer.
class RawResponseBuffer {
 public:
  RawResponseBuffer() { text_.reserve(64u << 10); }
  void Add(std::string_view line) {
    if (lines_++ > 0) text_ += '\n';
    text_.append(line);
  }
  const std::string& String() const { return text_; }
  bool empty() const { return lines_ == 0; }

 private:
  std::string text_;
  std::size_t lines_ = 0;
};

// `response` comes prepared with one empty text block; it keeps whatever
// arrived, also when the read fails. `raw` may be null.
Status ProcessStreamingResponse(const Context& ctx, http::Response& body, aiclient::MessageResponse& response,
                                const aiclient::StreamingCallback& callback, RawResponseBuffer* raw);

}  // namespace tolvar::claude_api
