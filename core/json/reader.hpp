#pragma once
// A strict pull reader over one JSON text (RFC 8259, UTF-8 only). Callers
// walk the document value by value; every failure is a CoreError Json whose
// text ends with the line and column where reading stopped. Containers may
// nest at most `max_depth` levels (the outermost counting as one).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace drovek::json {

enum class ValueKind { Null, Bool, Number, String, Array, Object };

class Reader {
 public:
  static constexpr std::size_t kDefaultMaxDepth = 128;

  explicit Reader(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

  // The kind of the next value; fails at the end of the text or on a byte
  // that starts no value.
  Result<ValueKind> peek();

  Result<std::string> read_string();
  Result<bool> read_bool();
  Result<std::int64_t> read_i64();
  Result<std::int32_t> read_i32();
  Result<std::uint32_t> read_u32();
  Result<std::uint8_t> read_u8();
  Result<double> read_f64();
  // An array of integers 0 to 255.
  Result<std::vector<std::uint8_t>> read_bytes();
  // Consumes the next value when it is null and says whether it was.
  Result<bool> skip_null();
  // Consumes one well-formed value of any kind.
  Status skip_value();

  // Containers. `expected` names what the caller wanted, for the error when
  // the next value is something else.
  Status begin_array(std::string_view expected);
  // True when another element follows; false after consuming the "]".
  Result<bool> next_element();
  Status begin_object(std::string_view expected);
  // The next member's key (its ":" consumed), or nullopt after the "}".
  Result<std::optional<std::string>> next_key();

  // Only whitespace may remain.
  Status finish();

  // An error at the current position.
  CoreError error(std::string_view message) const;
  // "invalid type: <next value>, expected <expected>".
  CoreError invalid_type(std::string_view expected);

 private:
  struct Number {
    std::string_view text;
    bool integral = true;
    bool negative = false;
    bool overflow = false;  // magnitude does not fit 64 bits
    std::uint64_t magnitude = 0;
  };

  void skip_whitespace();
  Result<Number> parse_number();
  Status parse_string_into(std::string& out);
  Status parse_literal(std::string_view literal);
  Result<std::uint32_t> parse_hex4();
  Result<std::int64_t> read_integer(std::int64_t min, std::int64_t max, std::string_view expected);
  Status enter_container();
  CoreError error_at(std::size_t pos, std::string_view message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  // One entry per open container: true while it has no element yet.
  std::vector<bool> first_;
};

}  // namespace drovek::json
