/*
 * Parses JSON directly from a borrowed text, with one cursor, pos_, moving forward as values are
 * consumed. The typed reads call peek() to skip whitespace and classify the next value, then hand
 * over to a low-level parser that expects the cursor on the value's first byte. Containers are
 * opened by the begin calls and walked by next_element() or next_key(), which share the first_
 * stack to know whether a comma is due. After either one reports another entry, the caller must
 * consume exactly one value before asking again.
 */
#include "core/json/reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "core/json/escape.hpp"
#include "core/json/utf8.hpp"

namespace drovek::json {

// Only a view is kept, so the characters must outlive the reader.
Reader::Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

CoreError Reader::error_at(std::size_t pos, std::string_view message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = pos < text_.size() ? pos : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return CoreError::json(std::string(message), line, end - line_start + 1);
}

CoreError Reader::error(std::string_view message) const { return error_at(pos_, message); }

void Reader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Leaves the cursor on the value's first byte without consuming it. The choice rests on that byte
// alone, so `nope` is reported as Null here and fails later in parse_literal().
Result<ValueKind> Reader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n': return ValueKind::Null;
    case 't':
    case 'f': return ValueKind::Bool;
    case '"': return ValueKind::String;
    case '[': return ValueKind::Array;
    case '{': return ValueKind::Object;
    default:
      if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return ValueKind::Number;
      return error("expected value");
  }
}

// Does not look at the byte after the literal: in `nullx` the x is left for the next call, where
// finish(), for instance, reports it as trailing characters.
Status Reader::parse_literal(std::string_view literal) {
  if (text_.substr(pos_, literal.size()) != literal) return error("expected ident");
  pos_ += literal.size();
  return {};
}

// Checks the JSON grammar by hand and converts only integers here; read_f64() converts the text
// itself. The cursor must already be on a minus sign or a digit, as peek() ensures.
Result<Reader::Number> Reader::parse_number() {
  const std::size_t start = pos_;
  Number number;
  const auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (text_[pos_] == '-') {
    number.negative = true;
    ++pos_;
  }
  if (!digit()) return error("invalid number");
  // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit()) return error("invalid number");
  }
  while (digit()) ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    number.integral = false;
    ++pos_;
    if (!digit()) return error("invalid number");
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    number.integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) return error("invalid number");
    while (digit()) ++pos_;
  }
  // A view into the source text, sign included, used for error messages and for the conversion to
  // double.
  number.text = text_.substr(start, pos_ - start);
  if (number.integral) {
    // The sign is cut off because the magnitude is unsigned and from_chars accepts no minus for
    // it. When the digits do not fit, magnitude stays 0, so overflow has to be tested before
    // magnitude is used.
    const std::string_view digits = number.text.substr(number.negative ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number.magnitude);
    number.overflow = ec != std::errc();
  }
  return number;
}

// Reads exactly four hex digits of either case, shifting four bits per digit: `00e9` gives 0xE9.
// The length check up front lets the loop index without further tests.
Result<std::uint32_t> Reader::parse_hex4() {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return error("EOF while parsing a string");
  }
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return error("invalid escape");
    ++pos_;
  }
  return value;
}

// Appends the decoded content to `out` and leaves the cursor after the closing quote. The cursor
// must be on the opening quote, which is skipped unchecked. On failure `out` keeps what was
// decoded up to that point.
Status Reader::parse_string_into(std::string& out) {
  ++pos_;  // opening quote
  while (true) {
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      const Utf8Step step = utf8_next(text_, pos_);
      // Malformed UTF-8 is an error when reading, whereas append_escaped_string() replaces it when
      // writing.
      if (!step.valid) return error("invalid unicode code point");
      out.append(text_.substr(pos_, step.length));
      pos_ += step.length;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    const char escape = text_[pos_++];
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        DROVEK_TRY_ASSIGN(std::uint32_t unit, parse_hex4());
        // A trailing surrogate is valid only as the second half of a pair, and that half is
        // consumed below, so meeting one here means it has no partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return error("lone trailing surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // Near the end of the text substr returns fewer than two characters, which compares
          // unequal, so no separate length check is needed.
          if (text_.substr(pos_, 2) != "\\u") return error("lone leading surrogate in hex escape");
          pos_ += 2;
          DROVEK_TRY_ASSIGN(std::uint32_t low, parse_hex4());
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        break;
      }
      default: return error("invalid escape");
    }
  }
}

// Describes the next value for the message and consumes it if it is a number or a string, so
// reading should not resume after this call. If that value is itself malformed, its own parse
// error is returned instead.
CoreError Reader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind.ok()) return std::move(kind).error();
  const std::size_t start = pos_;
  std::string found;
  switch (*kind) {
    case ValueKind::Null: found = "null"; break;
    case ValueKind::Bool: found = fmt::format("boolean `{}`", text_[pos_] == 't'); break;
    case ValueKind::Array: found = "sequence"; break;
    case ValueKind::Object: found = "map"; break;
    case ValueKind::Number: {
      auto number = parse_number();
      if (!number.ok()) return std::move(number).error();
      found = fmt::format("{} `{}`", number->integral ? "integer" : "floating point", number->text);
      break;
    }
    case ValueKind::String: {
      std::string text;
      auto parsed = parse_string_into(text);
      if (!parsed.ok()) return std::move(parsed).error();
      found = "string " + escaped_string(text);
      break;
    }
  }
  // Numbers and strings have moved the cursor by now, so the saved start is used to point at the
  // value's beginning.
  return error_at(start, fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<std::string> Reader::read_string() {
  DROVEK_TRY_ASSIGN(ValueKind kind, peek());
  if (kind != ValueKind::String) return invalid_type("a string");
  std::string out;
  DROVEK_TRY(parse_string_into(out));
  return out;
}

Result<bool> Reader::read_bool() {
  DROVEK_TRY_ASSIGN(ValueKind kind, peek());
  if (kind != ValueKind::Bool) return invalid_type("a boolean");
  const bool value = text_[pos_] == 't';
  DROVEK_TRY(parse_literal(value ? "true" : "false"));
  return value;
}

// All integer reads pass through here, with bounds that are inclusive. `expected` is the type name
// shown when the value is of another kind or out of range.
Result<std::int64_t> Reader::read_integer(std::int64_t min, std::int64_t max, std::string_view expected) {
  DROVEK_TRY_ASSIGN(ValueKind kind, peek());
  if (kind != ValueKind::Number) return invalid_type(expected);
  const std::size_t start = pos_;
  DROVEK_TRY_ASSIGN(Number number, parse_number());
  // Judged by spelling, not by value: `1.0` and `1e2` are refused although they are whole numbers.
  if (!number.integral) {
    return error_at(start, fmt::format("invalid type: floating point `{}`, expected {}", number.text, expected));
  }
  // Magnitudes up to 2^63 fit when negative, up to 2^63 - 1 otherwise.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  bool in_range = !number.overflow && number.magnitude <= (number.negative ? kLimit : kLimit - 1);
  std::int64_t value = 0;
  if (in_range) {
    // The negation is done in unsigned arithmetic, where it wraps instead of overflowing. A
    // magnitude of 2^63 stays 2^63 and converts to the smallest int64, which could not be reached
    // by negating a positive int64.
    value = number.negative ? static_cast<std::int64_t>(0 - number.magnitude)
                            : static_cast<std::int64_t>(number.magnitude);
    in_range = value >= min && value <= max;
  }
  if (!in_range) {
    return error_at(start, fmt::format("invalid value: integer `{}`, expected {}", number.text, expected));
  }
  return value;
}

Result<std::int64_t> Reader::read_i64() {
  return read_integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}

Result<std::int32_t> Reader::read_i32() {
  DROVEK_TRY_ASSIGN(std::int64_t value, read_integer(std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max(), "i32"));
  // The bounds passed above make this narrowing lossless; the same holds for the unsigned reads
  // below.
  return static_cast<std::int32_t>(value);
}

Result<std::uint32_t> Reader::read_u32() {
  DROVEK_TRY_ASSIGN(std::int64_t value, read_integer(0, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(value);
}

Result<std::uint8_t> Reader::read_u8() {
  DROVEK_TRY_ASSIGN(std::int64_t value, read_integer(0, 255, "u8"));
  return static_cast<std::uint8_t>(value);
}

Result<double> Reader::read_f64() {
  DROVEK_TRY_ASSIGN(ValueKind kind, peek());
  // Integers are accepted too, so `3` reads as 3.0.
  if (kind != ValueKind::Number) return invalid_type("f64");
  const std::size_t start = pos_;
  DROVEK_TRY_ASSIGN(Number number, parse_number());
  double value = 0;
  const auto [ptr, ec] = std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
  // Reached when a well-formed number does not fit a double, such as `1e400`.
  if (ec != std::errc()) return error_at(start, "number out of range");
  return value;
}

Result<std::vector<std::uint8_t>> Reader::read_bytes() {
  DROVEK_TRY(begin_array("a sequence"));
  std::vector<std::uint8_t> bytes;
  while (true) {
    DROVEK_TRY_ASSIGN(bool more, next_element());
    if (!more) return bytes;
    // An element outside 0 to 255 fails the whole read: `[1,256]` stops at 256 and no partial
    // result is returned.
    DROVEK_TRY_ASSIGN(std::uint8_t byte, read_u8());
    bytes.push_back(byte);
  }
}

Result<bool> Reader::skip_null() {
  DROVEK_TRY_ASSIGN(ValueKind kind, peek());
  // Any other value stays unconsumed, so the caller can go on to read it with its own type.
  if (kind != ValueKind::Null) return false;
  DROVEK_TRY(parse_literal("null"));
  return true;
}

// Recurses once per nested container. The depth is bounded because enter_container() refuses to
// open more than max_depth_ levels, and that keeps hostile nesting from exhausting the stack.
Status Reader::skip_value() {
  DROVEK_TRY_ASSIGN(ValueKind kind, peek());
  switch (kind) {
    case ValueKind::Null: return parse_literal("null");
    case ValueKind::Bool: return parse_literal(text_[pos_] == 't' ? "true" : "false");
    case ValueKind::Number: {
      DROVEK_TRY(parse_number());
      return {};
    }
    case ValueKind::String: {
      // The string is decoded and thrown away so that bad escapes and bad UTF-8 are still caught
      // in skipped values.
      std::string ignored;
      return parse_string_into(ignored);
    }
    case ValueKind::Array: {
      DROVEK_TRY(begin_array("a sequence"));
      while (true) {
        DROVEK_TRY_ASSIGN(bool more, next_element());
        if (!more) return {};
        DROVEK_TRY(skip_value());
      }
    }
    case ValueKind::Object: {
      DROVEK_TRY(begin_object("a map"));
      while (true) {
        DROVEK_TRY_ASSIGN(std::optional<std::string> key, next_key());
        if (!key) return {};
        DROVEK_TRY(skip_value());
      }
    }
  }
  return {};
}

Status Reader::enter_container() {
  // The stack size equals the number of open containers. With a limit of 128 the 129th bracket
  // fails, and as it is not yet consumed, the error points at it.
  if (first_.size() >= max_depth_) return error("recursion limit exceeded");
  ++pos_;
  first_.push_back(true);
  return {};
}

Status Reader::begin_array(std::string_view expected) {
  DROVEK_TRY_ASSIGN(ValueKind kind, peek());
  if (kind != ValueKind::Array) return invalid_type(expected);
  return enter_container();
}

Status Reader::begin_object(std::string_view expected) {
  DROVEK_TRY_ASSIGN(ValueKind kind, peek());
  if (kind != ValueKind::Object) return invalid_type(expected);
  return enter_container();
}

// Handles the separator before an element, not after it. For `[1,2]` the first call finds the
// entry true and expects no comma, the second consumes the comma, and the third consumes the
// bracket and returns false. Needs an array opened by begin_array(), since it reads the top of
// first_.
Result<bool> Reader::next_element() {
  skip_whitespace();
  if (pos_ >= text_.size()) return error("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    // Removing the entry brings back the enclosing container's state, so its own comma handling
    // continues correctly.
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (text_[pos_] != ',') return error("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    // Without this test `[1,]` would return true and fail later with a less exact message.
    if (pos_ < text_.size() && text_[pos_] == ']') return error("trailing comma");
  }
  first_.back() = false;
  return true;
}

Result<std::optional<std::string>> Reader::next_key() {
  skip_whitespace();
  if (pos_ >= text_.size()) return error("EOF while parsing an object");
  if (text_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    // The explicit empty optional marks a normal end of the object, distinct from an error.
    return std::optional<std::string>{};
  }
  if (!first_.back()) {
    if (text_[pos_] != ',') return error("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == '}') return error("trailing comma");
  }
  first_.back() = false;
  // The text may have ended right after a comma, so the bound is checked again before the byte is
  // read.
  if (pos_ >= text_.size()) return error("EOF while parsing an object");
  if (text_[pos_] != '"') return error("key must be a string");
  std::string key;
  DROVEK_TRY(parse_string_into(key));
  skip_whitespace();
  if (pos_ >= text_.size()) return error("EOF while parsing an object");
  if (text_[pos_] != ':') return error("expected `:`");
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

// Looks only at the remaining text and not at first_, so open containers must have been walked to
// their end beforehand.
Status Reader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return error("trailing characters");
  return {};
}

}  // namespace drovek::json
