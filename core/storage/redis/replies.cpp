/*
 * Turns raw replies into typed values and stored decimal text into integers. The reply readers
 * check the kind before they touch the payload and answer a mismatch with a Redis error, while the
 * number parsers answer bad text with an absent value and leave the decision to the caller. The
 * map reader and the MGET helper are built on the simpler readers.
 */
#include "core/storage/redis/replies.hpp"

#include <charconv>
#include <limits>

namespace drovek::redis {

namespace {

CoreError unexpected(std::string_view wanted) {
  return CoreError::redis("unexpected reply type: expected " + std::string(wanted));
}

}  // namespace

Result<std::optional<std::string>> optional_text(const Reply& reply) {
  if (reply.is_nil()) return std::optional<std::string>{};
  // A status line such as OK passes as text here, though not as an element in texts.
  if (reply.kind != Reply::Kind::Text && reply.kind != Reply::Kind::Status) return unexpected("text");
  return std::optional<std::string>{reply.text};
}

Result<std::vector<std::string>> texts(const Reply& reply) {
  if (reply.kind != Reply::Kind::Array) return unexpected("an array");
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const Reply& element : reply.elements) {
    // A nil element fails the whole array, so replies that may have gaps are read one by one
    // through optional_text, as get_texts does.
    if (element.kind != Reply::Kind::Text) return unexpected("an array of texts");
    out.push_back(element.text);
  }
  return out;
}

Result<std::int64_t> integer(const Reply& reply) {
  if (reply.kind != Reply::Kind::Integer) return unexpected("an integer");
  return reply.integer;
}

Result<std::map<std::string, std::string>> field_map(const Reply& reply) {
  DROVEK_TRY_ASSIGN(const auto flat, texts(reply));
  // An even count keeps flat[i + 1] within range below. An empty array passes and gives an empty
  // map.
  if (flat.size() % 2 != 0) return unexpected("field and value pairs");
  std::map<std::string, std::string> fields;
  for (std::size_t i = 0; i < flat.size(); i += 2) fields[flat[i]] = flat[i + 1];
  return fields;
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so "+12" is cut to "12" first.
  if (text.starts_with('+')) text.remove_prefix(1);
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range sets the error, as for 9223372036854775808, one past the maximum. The end check
  // refuses trailing characters: "12x" parses as 12 but stops before the x.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> parse_int32(std::string_view text) {
  // Parsed wide first, so that 2147483648 is read correctly and then refused by the bound instead
  // of wrapping in the cast.
  const auto wide = parse_int64(text);
  if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*wide);
}

Result<std::vector<std::optional<std::string>>> get_texts(Connection& connection,
                                                          const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> values;
  // MGET without a key is an error on the server.
  if (keys.empty()) return values;
  Command mget{"MGET"};
  mget.insert(mget.end(), keys.begin(), keys.end());
  DROVEK_TRY_ASSIGN(const auto reply, connection.command(mget));
  // Callers pair values with keys by position, so a reply of another length cannot be used.
  if (reply.kind != Reply::Kind::Array || reply.elements.size() != keys.size()) {
    return CoreError::redis("unexpected reply type: expected one value per key");
  }
  values.reserve(keys.size());
  for (const Reply& value : reply.elements) {
    DROVEK_TRY_ASSIGN(auto text, optional_text(value));
    values.push_back(std::move(text));
  }
  return values;
}

}  // namespace drovek::redis
