#pragma once
// Reading replies as the types an operation expects. A reply of another
// type is CoreError::Redis: the server did not answer what the command
// promises, or a key holds another type than ours.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// A bulk text, or absent for nil.
Result<std::optional<std::string>> optional_text(const Reply& reply);
// An array of bulk texts.
Result<std::vector<std::string>> texts(const Reply& reply);
Result<std::int64_t> integer(const Reply& reply);
// An array of field, value pairs (HGETALL).
Result<std::map<std::string, std::string>> field_map(const Reply& reply);

// The values of `keys` with one MGET, in their order; absent where a key
// holds nothing. No keys, no round trip.
Result<std::vector<std::optional<std::string>>> get_texts(Connection& connection, const std::vector<std::string>& keys);

// The JSON records under `keys`, read a batch of keys per MGET and each
// turned into a Record by `decode`, in the order of the keys; a key that
// holds nothing is passed over, a record that does not read fails them all.
template <class Record>
Result<std::vector<Record>> read_records(Connection& connection, const std::vector<std::string>& keys,
                                         Result<Record> (*decode)(std::string_view)) {
  constexpr std::size_t kBatch = 500;
  std::vector<Record> records;
  for (std::size_t start = 0; start < keys.size(); start += kBatch) {
    const auto first = keys.begin() + static_cast<std::ptrdiff_t>(start);
    const std::vector<std::string> batch(first, first + static_cast<std::ptrdiff_t>(std::min(kBatch, keys.size() - start)));
    DROVEK_TRY_ASSIGN(const auto texts, get_texts(connection, batch));
    for (const auto& text : texts) {
      if (!text) continue;
      DROVEK_TRY_ASSIGN(Record record, decode(*text));
      records.push_back(std::move(record));
    }
  }
  return records;
}

// A stored decimal: an optional "+" or "-", then digits only, within the
// signed 64-bit range; anything else is absent.
std::optional<std::int64_t> parse_int64(std::string_view text);
std::optional<std::int32_t> parse_int32(std::string_view text);

}  // namespace drovek::redis
