/*
 * Turns topic and subscription records into JSON and back, and reads stream ids as pairs of
 * numbers. Decoding is driven by a table of fields: a field's position in the table is the index
 * that the decoder's switch receives, so table and switch have to change together. The encoders
 * write their keys in the same order as the tables.
 */
#include "core/storage/redis/topic_codec.hpp"

#include <array>
#include <charconv>

#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"

namespace drovek::redis {

namespace {

// The flag marks a field that must be present. The order is also the order of values in the array
// form.
constexpr std::array<json::StructField, 3> kTopicFields = {{
    {"mode", true},
    {"retention_ms", false},
    {"created_at", true},
}};
// The last value is the least length of the array form: all three here, so an array has to hold a
// place for retention_ms even though an object may leave it out.
constexpr json::StructShape kTopicShape{"TopicEntry", kTopicFields, kTopicFields.size()};

// The first eight entries, up to created_at, are the part an array must have. A field inserted
// among them would shift the values of arrays already stored and put the 8 below out of step; new
// fields belong at the end.
constexpr std::array<json::StructField, 13> kSubFields = {{
    {"topic", true},
    {"subscription_name", true},
    {"task_name", true},
    {"queue", true},
    {"active", true},
    {"durable", true},
    {"owner_worker_id", false},
    {"created_at", true},
    {"priority", false},
    {"max_retries", false},
    {"timeout_ms", false},
    {"mode", false},
    {"cursor", false},
}};
// The array form may stop after created_at.
constexpr json::StructShape kSubShape{"SubEntry", kSubFields, 8};

Status read_text(json::Reader& r, std::string& field) {
  DROVEK_TRY_ASSIGN(field, r.read_string());
  return {};
}

// std::from_chars takes no leading plus sign, so one is removed first. The whole part must be
// digits: "+12" gives 12, while "12a" stops early and "18446744073709551616" is one past the
// range, so both give 0.
std::uint64_t stream_id_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

std::string encode_topic_entry(const TopicRecord& topic) {
  json::Writer writer;
  writer.begin_object();
  writer.key("mode").string("log");
  writer.key("retention_ms").optional_integer(topic.retention_ms);
  writer.key("created_at").integer(topic.created_at);
  writer.end_object();
  return writer.take();
}

Result<TopicRecord> decode_topic_entry(std::string_view name, std::string_view text) {
  TopicRecord topic;
  topic.name = std::string(name);
  DROVEK_TRY(json::read_struct_document(text, kTopicShape, [&](json::Reader& r, std::size_t index) -> Status {
    switch (index) {
      case 0: {
        DROVEK_TRY_ASSIGN(const std::string mode, r.read_string());
        topic.mode = topic_mode_from_text(mode);
        return {};
      }
      case 1: return json::read_optional(r, topic.retention_ms, [&] { return r.read_i64(); });
      // Index 2, created_at. A field added to the table would also land here until it gets a case
      // of its own.
      default: {
        DROVEK_TRY_ASSIGN(topic.created_at, r.read_i64());
        return {};
      }
    }
  }));
  return topic;
}

std::string encode_sub_entry(const SubscriptionRecord& s) {
  json::Writer writer;
  writer.begin_object();
  writer.key("topic").string(s.topic);
  writer.key("subscription_name").string(s.subscription_name);
  writer.key("task_name").string(s.task_name);
  writer.key("queue").string(s.queue);
  writer.key("active").boolean(s.active);
  writer.key("durable").boolean(s.durable);
  writer.key("owner_worker_id").optional_string(s.owner_worker_id);
  writer.key("created_at").integer(s.created_at);
  writer.key("priority").optional_integer(s.priority);
  writer.key("max_retries").optional_integer(s.max_retries);
  writer.key("timeout_ms").optional_integer(s.timeout_ms);
  writer.key("mode").string(topic_mode_text(s.mode));
  writer.key("cursor").optional_string(s.cursor);
  writer.end_object();
  return writer.take();
}

Result<SubscriptionRecord> decode_sub_entry(std::string_view text) {
  SubscriptionRecord s;
  // Holds when the text has no mode at all; a mode that is present but null gets the same result
  // in case 11.
  s.mode = TopicMode::Fanout;
  const auto flag = [](json::Reader& r, bool& field) -> Status {
    DROVEK_TRY_ASSIGN(field, r.read_bool());
    return {};
  };
  DROVEK_TRY(json::read_struct_document(text, kSubShape, [&](json::Reader& r, std::size_t index) -> Status {
    const auto optional_text = [&](std::optional<std::string>& field) {
      return json::read_optional(r, field, [&] { return r.read_string(); });
    };
    switch (index) {
      case 0: return read_text(r, s.topic);
      case 1: return read_text(r, s.subscription_name);
      case 2: return read_text(r, s.task_name);
      case 3: return read_text(r, s.queue);
      case 4: return flag(r, s.active);
      case 5: return flag(r, s.durable);
      case 6: return optional_text(s.owner_worker_id);
      case 7: {
        DROVEK_TRY_ASSIGN(s.created_at, r.read_i64());
        return {};
      }
      case 8: return json::read_optional(r, s.priority, [&] { return r.read_i32(); });
      case 9: return json::read_optional(r, s.max_retries, [&] { return r.read_i32(); });
      case 10: return json::read_optional(r, s.timeout_ms, [&] { return r.read_i64(); });
      case 11: {
        std::optional<std::string> mode;
        DROVEK_TRY(optional_text(mode));
        s.mode = topic_mode_from_text(mode.value_or("fanout"));
        return {};
      }
      // Index 12, the cursor, which is last in the table.
      default: return optional_text(s.cursor);
    }
  }));
  return s;
}

// Splits at the first dash, and an id without one gets sequence 0. "5-6-7" gives (5, 0), because
// "6-7" is not a number. Compared as pairs, "9-0" comes before "10-0", which a comparison of the
// texts would reverse.
std::pair<std::uint64_t, std::uint64_t> parse_stream_id(std::string_view id) {
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos) return {stream_id_part(id), 0};
  return {stream_id_part(id.substr(0, dash)), stream_id_part(id.substr(dash + 1))};
}

// Gives both parts in plain decimal whatever the input: "+7" becomes "7-0" and "abc" becomes
// "0-0".
std::string stream_id_text(std::string_view id) {
  const auto [ms, seq] = parse_stream_id(id);
  return std::to_string(ms) + "-" + std::to_string(seq);
}

}  // namespace drovek::redis
