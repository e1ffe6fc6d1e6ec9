/*
 * Writes a task log line as a JSON object and reads it back through a table of its fields. Writer,
 * table and decoder each spell out the same field order, so a change to one has to be made in the
 * others.
 */
#include "core/storage/redis/log_codec.hpp"

#include <array>

#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"

namespace drovek::redis {

namespace {

// The position of a field here is the index that decode_log_entry switches on, and its place in
// the array form. The flag says whether an object must have the field.
constexpr std::array<json::StructField, 8> kFields = {{
    {"id", true},
    {"job_id", true},
    {"task_name", true},
    {"level", true},
    {"message", true},
    {"extra", false},
    {"logged_at", true},
    {"namespace", false},
}};
constexpr json::StructShape kShape{"LogEntry", kFields, kFields.size()};

}  // namespace

std::string encode_log_entry(const LogEntry& entry) {
  const TaskLogRecord& line = entry.line;
  json::Writer writer;
  writer.begin_object();
  writer.key("id").string(line.id);
  writer.key("job_id").string(line.job_id);
  writer.key("task_name").string(line.task_name);
  writer.key("level").string(line.level);
  writer.key("message").string(line.message);
  writer.key("extra").optional_string(line.extra);
  writer.key("logged_at").integer(line.logged_at);
  writer.key("namespace").optional_string(entry.namespace_);
  writer.end_object();
  return writer.take();
}

Result<LogEntry> decode_log_entry(std::string_view text) {
  LogEntry out;
  TaskLogRecord& line = out.line;
  // Shared by the required text fields; a value that is not a string fails the whole decode.
  const auto text_field = [](json::Reader& r, std::string& field) -> Status {
    DROVEK_TRY_ASSIGN(field, r.read_string());
    return {};
  };
  DROVEK_TRY(json::read_struct_document(text, kShape, [&](json::Reader& r, std::size_t index) -> Status {
    switch (index) {
      case 0: return text_field(r, line.id);
      case 1: return text_field(r, line.job_id);
      case 2: return text_field(r, line.task_name);
      case 3: return text_field(r, line.level);
      case 4: return text_field(r, line.message);
      case 5: return json::read_optional(r, line.extra, [&] { return r.read_string(); });
      case 6: {
        DROVEK_TRY_ASSIGN(line.logged_at, r.read_i64());
        return {};
      }
      // Index 7, the namespace, is the only one left for the default.
      default: return json::read_optional(r, out.namespace_, [&] { return r.read_string(); });
    }
  }));
  return out;
}

}  // namespace drovek::redis
