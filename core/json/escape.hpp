#pragma once
// JSON string escaping shared by every JSON document the core writes.
#include <string>
#include <string_view>

namespace drovek::json {

// Appends `text` as a JSON string, quotes included. Quotation mark and
// backslash are escaped; control characters below U+0020 become \b \t \n \f
// \r or \u00XX; everything else (solidus and U+007F included) is written as
// UTF-8 unchanged. Bytes that are not valid UTF-8 are written as U+FFFD, one
// per maximal invalid sequence, so the output is always valid JSON.
void append_escaped_string(std::string& out, std::string_view text);

std::string escaped_string(std::string_view text);

}  // namespace drovek::json
