#pragma once
// SHA-1, the digest by which the server names a loaded script.
#include <string>
#include <string_view>

namespace drovek::redis {

// The digest of `text` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view text);

}  // namespace drovek::redis
