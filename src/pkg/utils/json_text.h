// JSON text written without building a Json first, for texts written per
// record (stream records to the page).
#pragma once

#include <string>
#include <string_view>

namespace tolvar {

// Appends the string as DumpJson writes it: quoted, escaped, invalid UTF-8
// as U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace tolvar
