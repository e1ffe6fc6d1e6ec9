/*
 * Turns executor messages into JSON header objects and back. For decoding, the family description
 * leads through decode_fields to a variant's spec, whose field table and setter tell the generic
 * decoder which fields exist and where each value goes. Encoding opens an object, writes the type
 * name and lets a visitor add the members of the active variant. The variant's alternatives, the
 * type name table and the switch in decode_fields are tied together by index, so their orders must
 * change together.
 */
#include "core/protocol/executor_message.hpp"

#include "core/json/writer.hpp"
#include "core/protocol/families.hpp"

namespace drovek::protocol {
namespace {

using header::FieldSpec;
using header::FieldStatus;
using header::VariantSpec;
using JsonValue = nlohmann::json;
using Msg = ExecutorMessage;

// A field's position here is the number its setter switches on. In these tables the flag is false
// just for the fields stored as std::optional.
constexpr FieldSpec kHelloFields[] = {{"executor_id", true}, {"sdk", true},   {"version", true},
                                      {"tasks", true},       {"slots", true}, {"protocol_version", true},
                                      {"token", false}};

// The case numbers follow kHelloFields, so reordering the table alone would store values in the
// wrong members. The default takes the last field, token; a field added after it needs a case of
// its own, or its value would be read into token. The setters below follow the same pattern.
FieldStatus set_hello(Msg::Hello& out, std::size_t field, const JsonValue& value) {
  switch (field) {
    case 0: return header::read_text(value, out.executor_id);
    case 1: return header::read_text(value, out.sdk);
    case 2: return header::read_text(value, out.version);
    case 3: return header::read_text_list(value, out.tasks);
    case 4: return header::read_u32(value, out.slots);
    case 5: return header::read_u32(value, out.protocol_version);
    default: return header::read_optional_text(value, out.token);
  }
}

constexpr FieldSpec kHeartbeatFields[] = {{"free_slots", true}};

// The table has a single entry, so the field number is not looked at.
FieldStatus set_heartbeat(Msg::Heartbeat& out, std::size_t, const JsonValue& value) {
  return header::read_u32(value, out.free_slots);
}

constexpr FieldSpec kProgressFields[] = {{"job_id", true}, {"progress", true}};

// Everything but field 0 counts as progress, which holds only while the table has two entries.
FieldStatus set_progress(Msg::Progress& out, std::size_t field, const JsonValue& value) {
  return field == 0 ? header::read_text(value, out.job_id) : header::read_i32(value, out.progress);
}

constexpr FieldSpec kTaskLogFields[] = {
    {"job_id", true}, {"task_name", true}, {"level", true}, {"message", true}, {"extra_len", false}};

// The extra_len read here is only the announced length; the extra text itself travels as the
// frame's payload.
FieldStatus set_task_log(Msg::TaskLog& out, std::size_t field, const JsonValue& value) {
  switch (field) {
    case 0: return header::read_text(value, out.job_id);
    case 1: return header::read_text(value, out.task_name);
    case 2: return header::read_text(value, out.level);
    case 3: return header::read_text(value, out.message);
    default: return header::read_optional_u64(value, out.extra_len);
  }
}

// The result_len stands second, not last, and the encoder writes the members in this same order.
// In the array form a value's place decides its field, so moving an entry changes which input is
// accepted.
constexpr FieldSpec kSuccessFields[] = {
    {"job_id", true}, {"result_len", false}, {"task_name", true}, {"wall_time_ns", true}};

FieldStatus set_success(Msg::Success& out, std::size_t field, const JsonValue& value) {
  switch (field) {
    case 0: return header::read_text(value, out.job_id);
    case 1: return header::read_optional_u64(value, out.result_len);
    case 2: return header::read_text(value, out.task_name);
    default: return header::read_i64(value, out.wall_time_ns);
  }
}

constexpr FieldSpec kFailureFields[] = {{"job_id", true},      {"error", true},        {"retry_count", true},
                                        {"max_retries", true}, {"task_name", true},    {"wall_time_ns", true},
                                        {"should_retry", true}, {"timed_out", true}};

// The two retry counts are signed 32-bit values and the wall time is a signed 64-bit one; the
// reader chosen in each case has to match the member's type.
FieldStatus set_failure(Msg::Failure& out, std::size_t field, const JsonValue& value) {
  switch (field) {
    case 0: return header::read_text(value, out.job_id);
    case 1: return header::read_text(value, out.error);
    case 2: return header::read_i32(value, out.retry_count);
    case 3: return header::read_i32(value, out.max_retries);
    case 4: return header::read_text(value, out.task_name);
    case 5: return header::read_i64(value, out.wall_time_ns);
    case 6: return header::read_bool(value, out.should_retry);
    default: return header::read_bool(value, out.timed_out);
  }
}

constexpr FieldSpec kCancelledFields[] = {{"job_id", true}, {"task_name", true}, {"wall_time_ns", true}};

FieldStatus set_cancelled(Msg::Cancelled& out, std::size_t field, const JsonValue& value) {
  switch (field) {
    case 0: return header::read_text(value, out.job_id);
    case 1: return header::read_text(value, out.task_name);
    default: return header::read_i64(value, out.wall_time_ns);
  }
}

// Only a hello's token may be left off the end of the array form; the
// lengths of a task_log or success must stand in their places.
constexpr VariantSpec<Msg::Hello> kHello{"ExecutorMessage", "Hello", kHelloFields, 6, &set_hello};
// From here on the number equals the full length of the field table, optional lengths included, so
// it has to grow when a field is added.
constexpr VariantSpec<Msg::Heartbeat> kHeartbeat{"ExecutorMessage", "Heartbeat", kHeartbeatFields, 1,
                                                 &set_heartbeat};
constexpr VariantSpec<Msg::Progress> kProgress{"ExecutorMessage", "Progress", kProgressFields, 2, &set_progress};
constexpr VariantSpec<Msg::TaskLog> kTaskLog{"ExecutorMessage", "TaskLog", kTaskLogFields, 5, &set_task_log};
constexpr VariantSpec<Msg::Success> kSuccess{"ExecutorMessage", "Success", kSuccessFields, 4, &set_success};
constexpr VariantSpec<Msg::Failure> kFailure{"ExecutorMessage", "Failure", kFailureFields, 8, &set_failure};
constexpr VariantSpec<Msg::Cancelled> kCancelled{"ExecutorMessage", "Cancelled", kCancelledFields, 3,
                                                 &set_cancelled};

// The variant type is deduced from the spec, and the result is wrapped as the whole message, so
// every case of decode_fields returns the same type.
template <class Variant>
Expected<Msg, std::string> decode_as(const VariantSpec<Variant>& spec, const header::FieldSource& source) {
  return header::decode_message<Msg>(spec, source);
}

// The index counts in the order of EXECUTOR_MESSAGE_TYPES: 0 is "hello" and 3 is "task_log". The
// default stands for 6, "cancelled", so a type added later needs its own case to avoid being
// decoded as a cancellation.
Expected<Msg, std::string> decode_fields(std::size_t index, const header::FieldSource& source) {
  switch (index) {
    case 0: return decode_as(kHello, source);
    case 1: return decode_as(kHeartbeat, source);
    case 2: return decode_as(kProgress, source);
    case 3: return decode_as(kTaskLog, source);
    case 4: return decode_as(kSuccess, source);
    case 5: return decode_as(kFailure, source);
    default: return decode_as(kCancelled, source);
  }
}

// Writes the value for a key that the caller has just written. An absent length becomes null
// rather than a missing member, which keeps "no result" (null) apart from an empty result (0).
void write_length(json::Writer& w, const std::optional<std::uint64_t>& length) {
  if (length) {
    w.unsigned_integer(*length);
  } else {
    w.null();
  }
}

// Adds one variant's members to an object that is already open; the caller opens and closes it.
// There is one overload per alternative, so std::visit does not compile if a new alternative is
// left without one.
struct Encoder {
  json::Writer& w;
  void operator()(const Msg::Hello& m) const {
    w.key("executor_id").string(m.executor_id).key("sdk").string(m.sdk).key("version").string(m.version);
    // The array is written even without tasks, as [], because the field is marked true in
    // kHelloFields.
    w.key("tasks").begin_array();
    for (const auto& task : m.tasks) w.string(task);
    w.end_array();
    w.key("slots").unsigned_integer(m.slots).key("protocol_version").unsigned_integer(m.protocol_version);
    // Unlike the lengths, an absent token leaves out the key as well, so no null is written.
    if (m.token) w.key("token").string(*m.token);
  }
  void operator()(const Msg::Heartbeat& m) const { w.key("free_slots").unsigned_integer(m.free_slots); }
  void operator()(const Msg::Progress& m) const { w.key("job_id").string(m.job_id).key("progress").integer(m.progress); }
  void operator()(const Msg::TaskLog& m) const {
    w.key("job_id").string(m.job_id).key("task_name").string(m.task_name);
    w.key("level").string(m.level).key("message").string(m.message);
    // The key call returns the same writer, so the key is in place before write_length adds the
    // number or null.
    write_length(w.key("extra_len"), m.extra_len);
  }
  void operator()(const Msg::Success& m) const {
    w.key("job_id").string(m.job_id);
    write_length(w.key("result_len"), m.result_len);
    w.key("task_name").string(m.task_name).key("wall_time_ns").integer(m.wall_time_ns);
  }
  void operator()(const Msg::Failure& m) const {
    w.key("job_id").string(m.job_id).key("error").string(m.error);
    w.key("retry_count").integer(m.retry_count).key("max_retries").integer(m.max_retries);
    w.key("task_name").string(m.task_name).key("wall_time_ns").integer(m.wall_time_ns);
    w.key("should_retry").boolean(m.should_retry).key("timed_out").boolean(m.timed_out);
  }
  void operator()(const Msg::Cancelled& m) const {
    w.key("job_id").string(m.job_id).key("task_name").string(m.task_name);
    w.key("wall_time_ns").integer(m.wall_time_ns);
  }
};

}  // namespace

// Indexes the name table with the active alternative's position; a Success, at index 4, gives
// "success".
std::string_view ExecutorMessage::type_name() const { return EXECUTOR_MESSAGE_TYPES[body.index()]; }

std::uint64_t ExecutorMessage::declared_payload_len() const {
  // An absent length and a length of 0 both come out as 0 here, so whoever must tell a missing
  // result from an empty one has to look at result_len itself.
  if (const auto* log = std::get_if<TaskLog>(&body)) return log->extra_len.value_or(0);
  if (const auto* success = std::get_if<Success>(&body)) return success->result_len.value_or(0);
  return 0;
}

std::string encode_executor_message(const ExecutorMessage& message) {
  json::Writer writer;
  // The type is written before the visitor runs, so it comes first in the header.
  writer.begin_object().key("type").string(message.type_name());
  std::visit(Encoder{writer}, message.body);
  writer.end_object();
  return writer.take();
}

ProtocolResult<ExecutorMessage> decode_executor_message(std::string_view line) {
  return header::decode_line(header::executor_family(), line);
}

std::pair<ExecutorMessage, std::vector<std::uint8_t>> build_task_log_message(
    std::string job_id, std::string task_name, std::string level, std::string message,
    std::optional<std::span<const std::uint8_t>> extra) {
  Msg::TaskLog log{std::move(job_id), std::move(task_name), std::move(level), std::move(message), std::nullopt};
  std::vector<std::uint8_t> payload;
  // A present but empty extra gives extra_len 0, while no extra leaves it unset; the payload is
  // empty in both cases. With five bytes of extra, extra_len is 5 and the payload holds those five
  // bytes, so header and payload agree.
  if (extra) {
    log.extra_len = extra->size();
    payload.assign(extra->begin(), extra->end());
  }
  return {ExecutorMessage(std::move(log)), std::move(payload)};
}

const header::FamilySpec<ExecutorMessage>& header::executor_family() {
  // Static storage keeps the returned reference valid after the call. The function is defined here
  // because decode_fields is local to this translation unit.
  static constexpr FamilySpec<ExecutorMessage> family{"ExecutorMessage", EXECUTOR_MESSAGE_TYPES, &decode_fields};
  return family;
}

}  // namespace drovek::protocol
