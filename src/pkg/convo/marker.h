// Notes such as "[Response interrupted by user]" that end an answer's text.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::convo {

// `text` followed by a blank line and `marker`. A code fence that the text
// left open is closed first, so the marker reads as prose and is not copied
// with the code.
std::string AppendMarker(std::string_view text, std::string_view marker);

}  // namespace tolvar::convo
