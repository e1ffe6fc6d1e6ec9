#include "core/protocol/header_json.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace drovek::protocol::header {
namespace {

using nlohmann::json;

// The message quotes the bytes last read, which may be control characters or
// broken UTF-8; the text must stay fit for logs and Python strings.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Builds a ParsedHeader from nlohmann's event stream. The outermost container
// is kept flat (members or elements); everything inside it becomes a tree.
class HeaderBuilder {
 public:
  explicit HeaderBuilder(ParsedHeader& out) : out_(out) {}

  bool null() { return insert(json(nullptr)); }
  bool boolean(bool value) { return insert(json(value)); }
  bool number_integer(json::number_integer_t value) { return insert(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return insert(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return insert(json(value)); }
  bool string(json::string_t& value) { return insert(json(std::move(value))); }
  bool binary(json::binary_t& value) { return insert(json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(ParsedHeader::Form::Object, json::object()); }
  bool start_array(std::size_t) { return open(ParsedHeader::Form::Array, json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    Frame& frame = stack_.back();
    if (frame.node == nullptr) {
      out_.members.push_back(Member{std::move(name), json()});
    } else {
      frame.key = std::move(name);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    std::string_view text = error.what();
    if (text.ends_with("; expected end of input")) {
      error_ = "trailing characters";
      return false;
    }
    // nlohmann words it "[json.exception.parse_error.101] parse error at
    // line 1, column 5: syntax error ..."; the tag goes and the position
    // moves to the end, after what went wrong.
    if (auto end = text.find("] "); !text.empty() && text.front() == '[' && end != std::string_view::npos)
      text.remove_prefix(end + 2);
    constexpr std::string_view kAt = "parse error at ";
    if (text.substr(0, kAt.size()) == kAt) {
      if (auto colon = text.find(": "); colon != std::string_view::npos) {
        error_ = printable(fmt::format("{} at {}", text.substr(colon + 2), text.substr(kAt.size(), colon - kAt.size())));
        return false;
      }
    }
    error_ = printable(text);
    return false;
  }

  std::optional<std::string> take_error() { return std::move(error_); }

 private:
  // One open container; a null node is the outermost one, held flat in out_.
  struct Frame {
    json* node;
    std::string key;
  };

  // Places a finished value where the open container wants it and returns
  // where it now lives.
  json* place(json value) {
    if (stack_.empty()) {
      out_.form = ParsedHeader::Form::Scalar;
      out_.scalar = std::move(value);
      return &out_.scalar;
    }
    Frame& frame = stack_.back();
    if (frame.node == nullptr) {
      if (out_.form == ParsedHeader::Form::Object) {
        out_.members.back().value = std::move(value);
        return &out_.members.back().value;
      }
      out_.elements.push_back(std::move(value));
      return &out_.elements.back();
    }
    if (frame.node->is_array()) {
      frame.node->push_back(std::move(value));
      return &frame.node->back();
    }
    json& slot = (*frame.node)[frame.key];
    slot = std::move(value);
    return &slot;
  }

  bool insert(json value) {
    place(std::move(value));
    return true;
  }

  bool open(ParsedHeader::Form form, json empty) {
    if (stack_.size() >= kMaxNestingDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    if (stack_.empty()) {
      out_.form = form;
      stack_.push_back(Frame{nullptr, {}});
    } else {
      stack_.push_back(Frame{place(std::move(empty)), {}});
    }
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  ParsedHeader& out_;
  // Pointers stay valid: a container only grows after its open child closes.
  std::vector<Frame> stack_;
  std::optional<std::string> error_;
};

}  // namespace

Expected<ParsedHeader, std::string> parse_header_line(std::string_view line) {
  ParsedHeader parsed;
  HeaderBuilder builder(parsed);
  const bool ok = json::sax_parse(line.data(), line.data() + line.size(), &builder);
  if (!ok) {
    auto error = builder.take_error();
    return error ? std::move(*error) : std::string("invalid JSON");
  }
  return parsed;
}

}  // namespace drovek::protocol::header
