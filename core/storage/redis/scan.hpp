#pragma once
// Walking the key space with SCAN. The walk may see a key twice when the
// server rehashes meanwhile; callers either act idempotently on a key or
// gather keys into a set.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// Every key matching `pattern` (of `type` when given), a page of about
// `count` keys at a time, each page handed to `visit` before the next is
// asked for. The first error ends the walk.
Status scan_keys(Connection& connection, const std::string& pattern, std::optional<std::string_view> type,
                 std::size_t count, const std::function<Status(const std::vector<std::string>&)>& visit);

}  // namespace drovek::redis
