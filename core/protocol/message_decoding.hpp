#pragma once
// Decoding a header line into one message of a family, written once for both
// families. A family names its variants; each variant lists its fields (wire
// order, which ones an object may leave out, how many an array must give)
// and how a field's value is stored. The family's texts are fixed: the
// errors name fields, variants and the family as the peer wrote them.
#include <fmt/format.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/error.hpp"
#include "core/protocol/field_values.hpp"
#include "core/protocol/header_json.hpp"

namespace drovek::protocol::header {

struct FieldSpec {
  std::string_view name;
  // An object without the member fails naming it; otherwise the field keeps
  // its default.
  bool required;
};

template <class Variant>
struct VariantSpec {
  std::string_view family;   // "SchedulerMessage"
  std::string_view variant;  // "Job"
  std::span<const FieldSpec> fields;
  // The array form may leave off the fields from this position on.
  std::size_t min_elements;
  FieldStatus (*set_field)(Variant& out, std::size_t field, const nlohmann::json& value);
};

// Where the variant's fields come from: the object's members other than
// "type", or the array's elements after the type.
struct FieldSource {
  const std::vector<Member>* members = nullptr;
  std::span<const nlohmann::json> elements;
};

inline std::string element_count(std::size_t n) {
  return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}

template <class Variant>
Expected<Variant, std::string> decode_variant(const VariantSpec<Variant>& spec, const FieldSource& source) {
  Variant out{};
  const std::size_t count = spec.fields.size();
  if (source.members != nullptr) {
    std::vector<bool> seen(count, false);
    for (const Member& member : *source.members) {
      if (member.key == "type") continue;
      std::size_t field = 0;
      while (field < count && spec.fields[field].name != member.key) ++field;
      if (field == count) continue;
      if (seen[field]) return fmt::format("duplicate field `{}`", member.key);
      seen[field] = true;
      if (auto error = spec.set_field(out, field, member.value)) return std::move(*error);
    }
    for (std::size_t field = 0; field < count; ++field) {
      if (spec.fields[field].required && !seen[field])
        return fmt::format("missing field `{}`", spec.fields[field].name);
    }
    return out;
  }
  const std::size_t given = source.elements.size();
  for (std::size_t field = 0; field < count && field < given; ++field) {
    if (auto error = spec.set_field(out, field, source.elements[field])) return std::move(*error);
  }
  if (given < spec.min_elements) {
    return fmt::format("invalid length {}, expected struct variant {}::{} with {}", given, spec.family,
                       spec.variant, element_count(count));
  }
  if (given > count) return fmt::format("invalid length {}, expected {} in sequence", given, element_count(count));
  return out;
}

// The variant decoded by `spec`, wrapped as a message of its family.
template <class Message, class Variant>
Expected<Message, std::string> decode_message(const VariantSpec<Variant>& spec, const FieldSource& source) {
  auto variant = decode_variant(spec, source);
  if (!variant.ok()) return std::move(variant).error();
  return Message(std::move(variant).value());
}

template <class Message>
struct FamilySpec {
  std::string_view name;  // "SchedulerMessage"
  std::span<const std::string_view> types;
  // Decodes the fields of the variant at `index` in `types`.
  Expected<Message, std::string> (*decode)(std::size_t index, const FieldSource& source);
};

// The variant a "type" value selects, or the family's message for it.
Expected<std::size_t, std::string> select_variant(std::span<const std::string_view> types,
                                                  const nlohmann::json& type);

template <class Message>
Expected<Message, std::string> decode_parsed(const FamilySpec<Message>& family, const ParsedHeader& parsed) {
  switch (parsed.form) {
    case ParsedHeader::Form::Object: {
      const nlohmann::json* type = nullptr;
      std::size_t index = 0;
      for (const Member& member : parsed.members) {
        if (member.key != "type") continue;
        if (type != nullptr) return std::string("duplicate field `type`");
        type = &member.value;
        auto selected = select_variant(family.types, *type);
        if (!selected.ok()) return std::move(selected).error();
        index = *selected;
      }
      if (type == nullptr) return std::string("missing field `type`");
      return family.decode(index, FieldSource{&parsed.members, {}});
    }
    case ParsedHeader::Form::Array: {
      if (parsed.elements.empty()) return std::string("missing field `type`");
      auto selected = select_variant(family.types, parsed.elements.front());
      if (!selected.ok()) return std::move(selected).error();
      return family.decode(*selected, FieldSource{nullptr, std::span(parsed.elements).subspan(1)});
    }
    case ParsedHeader::Form::Scalar:
      break;
  }
  return invalid_type(parsed.scalar, fmt::format("internally tagged enum {}", family.name));
}

// The whole decoder: a failure becomes MalformedHeader with the message.
template <class Message>
ProtocolResult<Message> decode_line(const FamilySpec<Message>& family, std::string_view line) {
  auto parsed = parse_header_line(line);
  if (!parsed.ok()) return ProtocolError::malformed_header(std::move(parsed).error());
  auto message = decode_parsed(family, *parsed);
  if (!message.ok()) return ProtocolError::malformed_header(std::move(message).error());
  return std::move(message).value();
}

}  // namespace drovek::protocol::header
