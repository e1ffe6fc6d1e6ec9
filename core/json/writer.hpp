#pragma once
// Compact JSON writer for the core's records: no blanks or line breaks,
// commas placed automatically. It never fails; text is repaired to valid
// UTF-8 by the escaping in escape.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovek::json {

// Shortest decimal text that reads back to `value`, with ".0" on integral
// values (1 -> "1.0"); magnitudes outside [1e-5, 1e16) in exponent form
// ("1e-6", "1.5e+16"). Not-finite values give "null".
std::string format_f64(double value);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next value written becomes this member's value.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool value);
  Writer& integer(std::int64_t value);
  Writer& unsigned_integer(std::uint64_t value);
  Writer& f64(double value);
  Writer& string(std::string_view value);
  // An array of the byte values in decimal.
  Writer& bytes(std::span<const std::uint8_t> value);
  // Inserts already-valid JSON text as one value.
  Writer& raw(std::string_view json);

  template <class T>
  Writer& optional_integer(const std::optional<T>& value) {
    return value ? integer(static_cast<std::int64_t>(*value)) : null();
  }
  Writer& optional_string(const std::optional<std::string>& value) {
    return value ? string(*value) : null();
  }
  Writer& optional_bytes(const std::optional<std::vector<std::uint8_t>>& value) {
    return value ? bytes(*value) : null();
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One entry per open container: whether it already holds a value.
  std::vector<bool> has_values_;
  bool after_key_ = false;
};

}  // namespace drovek::json
