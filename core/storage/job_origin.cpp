/*
 * Pulls the origin fields out of a job's optional JSON texts: absent text, text that does not
 * parse, a document that is not an object and a member of the wrong type all give the same empty
 * or zero answer, so callers cannot tell these cases apart.
 */
#include "core/storage/job_origin.hpp"

#include "core/json/document.hpp"

namespace drovek {

namespace {

std::optional<nlohmann::json> parse_object(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = json::parse_document(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace

TopicFields topic_fields_from_notes(const std::optional<std::string>& notes) {
  const auto object = parse_object(notes);
  if (!object) return {};
  const auto topic = object->find("topic");
  const auto subscription = object->find("subscription");
  // The end tests must come first, since an end iterator may not be dereferenced for the type
  // test.
  if (topic == object->end() || subscription == object->end() || !topic->is_string() ||
      !subscription->is_string()) {
    return {};
  }
  return {topic->get<std::string>(), subscription->get<std::string>()};
}

std::int32_t dlq_retry_count_from_metadata(const std::optional<std::string>& metadata) {
  const auto object = parse_object(metadata);
  if (!object) return 0;
  const auto count = object->find("__dlq_retry_count");
  if (count == object->end()) return 0;
  if (count->is_number_integer()) {
    if (count->is_number_unsigned()) {
      const auto value = count->get<std::uint64_t>();
      // Past the signed 64-bit range it is not a count we wrote.
      if (value > static_cast<std::uint64_t>(INT64_MAX)) return 0;
      // Keeps the low 32 bits: 4294967297 gives 1, and 2147483648 turns into -2147483648.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count->get<std::int64_t>()));
  }
  return 0;
}

}  // namespace drovek
