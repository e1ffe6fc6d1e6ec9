#pragma once
// Where a Redis server is, read from a queue's db_url:
//   redis://[[user]:password@]host[:port][/database]
//   unix://[[user]:password@]/socket/path[?db=database] (also redis+unix://)
// User and password may be percent-encoded. TLS is not offered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace drovek::redis {

struct ConnectionInfo {
  std::string host;         // empty for a Unix socket
  int port = 6379;
  std::string socket_path;  // empty for TCP
  std::int64_t database = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// A URL that does not parse fails with InvalidInput "Redis URL did not
// parse"; one holding a NUL byte with InvalidInput "Redis URL contains a
// NUL byte" (the client reads host and path as C strings, so the rest would
// be dropped silently).
Result<ConnectionInfo> parse_url(std::string_view url);

}  // namespace drovek::redis
