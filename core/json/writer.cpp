/*
 * Builds compact JSON by appending to one string, and lays out doubles from their shortest
 * round-trip digits. The value methods first call before_value, which decides on a comma from a
 * stack with one flag per open container and from the flag a key leaves behind. Calls must nest as
 * the JSON does, with a key before each value in an object; the writer does not check this.
 */
#include "core/json/writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/json/escape.hpp"

namespace drovek::json {

std::string format_f64(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits in scientific form, e.g. "-1.5e+16", "8e-01".
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Split into bare digits and exponent, which is all the layout below needs: 1.5e+16 leaves "15"
  // and 16.
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars takes a minus sign but no plus; with the plus left in, exponent would stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const auto count = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent < 16) {
    // With digits "15", exponent -2 gives 0.015, exponent 0 gives 1.5 and exponent 3 gives 1500.0.
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  return out;
}

void Writer::before_value() {
  // The key already placed the comma for the whole member, so its value must not add another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_values_.empty()) {
    if (has_values_.back()) out_.push_back(',');
    has_values_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // The parent's flag was set by before_value; this new entry starts false so that the first child
  // gets no comma.
  has_values_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  has_values_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_values_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  has_values_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_escaped_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  before_value();
  out_ += fmt::format_int(value).str();
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += fmt::format_int(value).str();
  return *this;
}

Writer& Writer::f64(double value) {
  before_value();
  out_ += format_f64(value);
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  append_escaped_string(out_, value);
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> value) {
  before_value();
  // The elements bypass before_value, so this array needs no entry in has_values_ and places its
  // own commas.
  out_.push_back('[');
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out_.push_back(',');
    out_ += fmt::format_int(value[i]).str();
  }
  out_.push_back(']');
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  // Copied without escaping, so the text must be exactly one complete JSON value.
  out_ += json;
  return *this;
}

}  // namespace drovek::json
