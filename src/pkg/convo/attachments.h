// The media type of an attached file from its leading bytes, and its Base64
// text.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::convo {

// Looks at the first 512 bytes only: the image signatures and PDF of the
// MIME sniffing standard, then text or binary.
std::string SniffMediaType(std::string_view bytes);

// Standard Base64 with padding, no line breaks.
std::string EncodeBase64(std::string_view bytes);

}  // namespace tolvar::convo
