#include "core/storage/sqlite/value_limits.hpp"

#include <sqlite3.h>

namespace drovek {

namespace {

// SQLite's own default, should no database open to ask.
constexpr std::int64_t kDefaultLongestValue = 1'000'000'000;

// The library's limit, read on a database of its own: every connection the
// pools open starts with it and none lowers it.
std::int64_t longest_value() {
  sqlite3* db = nullptr;
  std::int64_t longest = kDefaultLongestValue;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK) {
    longest = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
  }
  sqlite3_close(db);
  return longest;
}

// Read as the library loads: a process forked while another thread was
// reading it on a first use would wait for ever on its own.
const ValueLimits kLimits = sqlite_value_limits_for(longest_value());

}  // namespace

ValueLimits sqlite_value_limits() { return kLimits; }

}  // namespace drovek
