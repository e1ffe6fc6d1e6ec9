/*
 * Turns SchedulerMessage values into JSON header objects and back. Encoding writes the type name,
 * then lets Encoder add the members of whichever alternative the body holds. Decoding hands the
 * line and the family to header::decode_line; decode_fields picks a VariantSpec by type index, and
 * that spec pairs a field table with the setter that stores the values. Two orders must stay in
 * step: Body, SCHEDULER_MESSAGE_TYPES and the cases of decode_fields across types, and each field
 * table with its setter's cases within a type.
 */
#include "core/protocol/scheduler_message.hpp"

#include "core/json/writer.hpp"
#include "core/protocol/families.hpp"

namespace drovek::protocol {
namespace {

using header::FieldSpec;
using header::FieldStatus;
using header::VariantSpec;
using JsonValue = nlohmann::json;
using Msg = SchedulerMessage;

// The position of a name is the index set_hello_ack switches on, so reordering this table means
// reordering the cases.
constexpr FieldSpec kHelloAckFields[] = {
    {"scheduler_id", true}, {"protocol_version", true}, {"capabilities", false}};

FieldStatus set_hello_ack(Msg::HelloAck& out, std::size_t field, const JsonValue& value) {
  switch (field) {
    case 0: return header::read_text(value, out.scheduler_id);
    case 1: return header::read_u32(value, out.protocol_version);
    // The default stands for index 2, capabilities; a field appended to the table needs its own
    // case or its value would land here.
    default: return header::read_text_list(value, out.capabilities);
  }
}

constexpr FieldSpec kJobFields[] = {
    {"id", true},         {"task_name", true}, {"payload_len", true},          {"retry_count", true},
    {"max_retries", true}, {"queue", true},     {"timeout_ms", true},           {"namespace", false},
    {"disabled_middleware", false},              {"metadata", false}};

// Each case uses the reader matching the width and sign of its member: payload_len is unsigned
// 64-bit, while the retry counts are signed 32-bit.
FieldStatus set_job(Msg::Job& out, std::size_t field, const JsonValue& value) {
  switch (field) {
    case 0: return header::read_text(value, out.id);
    case 1: return header::read_text(value, out.task_name);
    case 2: return header::read_u64(value, out.payload_len);
    case 3: return header::read_i32(value, out.retry_count);
    case 4: return header::read_i32(value, out.max_retries);
    case 5: return header::read_text(value, out.queue);
    case 6: return header::read_i64(value, out.timeout_ms);
    case 7: return header::read_optional_text(value, out.namespace_);
    case 8: return header::read_text_list(value, out.disabled_middleware);
    default: return header::read_optional_text(value, out.metadata);
  }
}

constexpr FieldSpec kCancelFields[] = {{"job_id", true}};

FieldStatus set_cancel(Msg::Cancel& out, std::size_t, const JsonValue& value) {
  return header::read_text(value, out.job_id);
}

FieldStatus set_shutdown(Msg::Shutdown&, std::size_t, const JsonValue&) { return std::nullopt; }

// The array form may leave off what has a default: capabilities; metadata,
// or disabled_middleware and metadata. A namespace must stand in its place.
constexpr VariantSpec<Msg::HelloAck> kHelloAck{"SchedulerMessage", "HelloAck", kHelloAckFields, 2, &set_hello_ack};
// The 8 covers indexes 0 to 7, so the shortest array form ends with the namespace.
constexpr VariantSpec<Msg::Job> kJob{"SchedulerMessage", "Job", kJobFields, 8, &set_job};
constexpr VariantSpec<Msg::Cancel> kCancel{"SchedulerMessage", "Cancel", kCancelFields, 1, &set_cancel};
constexpr VariantSpec<Msg::Shutdown> kShutdown{"SchedulerMessage", "Shutdown", {}, 0, &set_shutdown};

template <class Variant>
Expected<Msg, std::string> decode_as(const VariantSpec<Variant>& spec, const header::FieldSource& source) {
  return header::decode_message<Msg>(spec, source);
}

// `index` counts in SCHEDULER_MESSAGE_TYPES order. The default serves shutdown, index 3, so a type
// added after it needs its own case or it would decode as a shutdown.
Expected<Msg, std::string> decode_fields(std::size_t index, const header::FieldSource& source) {
  switch (index) {
    case 0: return decode_as(kHelloAck, source);
    case 1: return decode_as(kJob, source);
    case 2: return decode_as(kCancel, source);
    default: return decode_as(kShutdown, source);
  }
}

// Writes members only; the caller must have opened the object and closes it afterwards. std::visit
// needs an overload for each Body alternative, so a forgotten one fails to compile.
struct Encoder {
  json::Writer& w;
  void operator()(const Msg::HelloAck& m) const {
    w.key("scheduler_id").string(m.scheduler_id).key("protocol_version").unsigned_integer(m.protocol_version);
    strings(w.key("capabilities"), m.capabilities);
  }
  void operator()(const Msg::Job& m) const {
    w.key("id").string(m.id).key("task_name").string(m.task_name).key("payload_len").unsigned_integer(m.payload_len);
    w.key("retry_count").integer(m.retry_count).key("max_retries").integer(m.max_retries);
    w.key("queue").string(m.queue).key("timeout_ms").integer(m.timeout_ms);
    w.key("namespace").optional_string(m.namespace_);
    strings(w.key("disabled_middleware"), m.disabled_middleware);
    w.key("metadata").optional_string(m.metadata);
  }
  void operator()(const Msg::Cancel& m) const { w.key("job_id").string(m.job_id); }
  void operator()(const Msg::Shutdown&) const {}

  // An empty list still yields an array, so the key before it is never left without a value.
  static void strings(json::Writer& writer, const std::vector<std::string>& texts) {
    writer.begin_array();
    for (const auto& text : texts) writer.string(text);
    writer.end_array();
  }
};

}  // namespace

// Indexes the names by the active alternative: a Cancel has index 2 and gives "cancel".
std::string_view SchedulerMessage::type_name() const { return SCHEDULER_MESSAGE_TYPES[body.index()]; }

std::uint64_t SchedulerMessage::declared_payload_len() const {
  const auto* job = std::get_if<Job>(&body);
  return job != nullptr ? job->payload_len : 0;
}

std::string encode_scheduler_message(const SchedulerMessage& message) {
  json::Writer writer;
  writer.begin_object().key("type").string(message.type_name());
  std::visit(Encoder{writer}, message.body);
  writer.end_object();
  return writer.take();
}

ProtocolResult<SchedulerMessage> decode_scheduler_message(std::string_view line) {
  return header::decode_line(header::scheduler_family(), line);
}

// The static gives the family one instance that lasts as long as the program, so the returned
// reference stays valid.
const header::FamilySpec<SchedulerMessage>& header::scheduler_family() {
  static constexpr FamilySpec<SchedulerMessage> family{"SchedulerMessage", SCHEDULER_MESSAGE_TYPES, &decode_fields};
  return family;
}

}  // namespace drovek::protocol
