/*
 * Translates between workflow records and the flat field lists of Redis hashes. On the way in,
 * read_hash turns a reply into a map of texts, and a decode function picks its fields from that
 * map, stopping at the first one that is missing or does not parse. On the way out, a fields
 * function lists names and values alternately, ready to be appended to a command. The two
 * directions share field names as plain literals, so a name changed on one side must be changed on
 * the other, and hashes already stored keep the old one.
 */
#include "core/workflows/redis/codec.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace drovek::workflows::redis_wf {

namespace {

CoreError serialization(std::string text) { return CoreError(ErrorKind::Serialization, std::move(text)); }

// Used for error texts alone. Arrays recurse, so a nested reply is shown whole, and {:?} quotes
// and escapes the text, which keeps binary bytes such as those of dag_data readable in a message.
std::string render(const redis::Reply& reply) {
  using Kind = redis::Reply::Kind;
  switch (reply.kind) {
    case Kind::Nil: return "Nil";
    case Kind::Integer: return fmt::format("Int({})", reply.integer);
    case Kind::Text: return fmt::format("BulkString({:?})", reply.text);
    case Kind::Status: return fmt::format("Status({:?})", reply.text);
    case Kind::Error: return fmt::format("Error({:?})", reply.text);
    case Kind::Array: {
      std::string out = "Array([";
      for (std::size_t i = 0; i < reply.elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += render(reply.elements[i]);
      }
      return out + "])";
    }
  }
  return "?";
}

// Bulk and status replies both carry their content in `text`, so either will do as a field or a
// value.
bool is_text(const redis::Reply& reply) {
  return reply.kind == redis::Reply::Kind::Text || reply.kind == redis::Reply::Kind::Status;
}

// Decimal digits after an optional sign, within Int's range; the reasons
// are those a reader of these hashes is told.
template <class Int>
Result<Int> parse_integer(const std::string& text, std::string_view type_name) {
  // Each failure names the type and repeats the whole text, sign included: "12x" read as i32 gives
  // "invalid i32 '12x': invalid digit found in string".
  const auto fail = [&](std::string_view reason) {
    return serialization(fmt::format("invalid {} '{}': {}", type_name, text, reason));
  };
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  // A lone "+" or "-" ends here; without this check the loop would not run and the sign would read
  // as 0.
  if (digits.empty()) return fail("invalid digit found in string");
  // The largest magnitude allowed, which is one higher for negatives: for i32 it is 2147483648
  // after a minus and 2147483647 otherwise. The 128-bit type is needed because negating the
  // smallest int64 does not fit in an int64.
  const auto limit = negative ? static_cast<unsigned __int128>(-static_cast<__int128>(std::numeric_limits<Int>::min()))
                              : static_cast<unsigned __int128>(std::numeric_limits<Int>::max());
  unsigned __int128 value = 0;
  // Once the limit is passed, the value stops growing, so no length of input can wrap it, but the
  // scan goes on. A bad character later in the text therefore wins over the range error:
  // "99999999999x" as i32 reports an invalid digit.
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    if (!overflow) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      overflow = value > limit;
    }
  }
  if (overflow) return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  // The sign is applied in 128 bits and the result narrowed last, so "-2147483648" passes through
  // as the smallest i32 without overflow.
  return static_cast<Int>(negative ? -static_cast<__int128>(value) : static_cast<__int128>(value));
}

Result<std::string> required(const Fields& fields, const char* name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return serialization(fmt::format("missing field '{}'", name));
  return found->second;
}

std::optional<std::string> optional(const Fields& fields, const char* name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

// An absent field gives an empty optional, but a field that is present must parse: an empty text
// is an error here, not an absent value.
template <class Int>
Result<std::optional<Int>> optional_integer(const Fields& fields, const char* name, std::string_view type_name) {
  const auto text = optional(fields, name);
  if (!text) return std::optional<Int>();
  DROVEK_TRY_ASSIGN(const Int value, parse_integer<Int>(*text, type_name));
  return std::optional<Int>(value);
}

Result<std::int64_t> required_i64(const Fields& fields, const char* name) {
  DROVEK_TRY_ASSIGN(const std::string text, required(fields, name));
  return parse_integer<std::int64_t>(text, "i64");
}

Result<std::optional<std::int64_t>> optional_i64(const Fields& fields, const char* name) {
  return optional_integer<std::int64_t>(fields, name, "i64");
}

void put(std::vector<std::string>& out, const char* field, std::string value) {
  out.emplace_back(field);
  out.push_back(std::move(value));
}

// Absence is stored by leaving the field out, never as an empty text. A present but empty string
// is still written, so it reads back as present and the two cases stay distinct.
template <class Value>
void put_present(std::vector<std::string>& out, const char* field, const std::optional<Value>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<Value, std::string>) {
    put(out, field, *value);
  } else {
    put(out, field, std::to_string(*value));
  }
}

}  // namespace

// A missing key answers HGETALL with an empty array, so no fields is how callers recognise a
// record that does not exist; they must check for it before decoding, or it becomes a "missing
// field" error.
Result<Fields> read_hash(const redis::Reply& reply) {
  Fields fields;
  if (reply.is_nil()) return fields;
  if (reply.kind != redis::Reply::Kind::Array) return serialization("unexpected HASH reply: " + render(reply));
  const auto& items = reply.elements;
  // The bound i + 1 < size keeps the value's index valid: with five items the pairs at 0 and 2 are
  // read and the fifth is left alone.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    // A field name must be text, while its value may also be nil.
    if (!is_text(items[i]) || !(is_text(items[i + 1]) || items[i + 1].is_nil())) {
      return serialization("unexpected HASH reply: " + render(reply));
    }
    // A nil value counts as an absent field, so a required one is later reported as missing.
    if (items[i + 1].is_nil()) continue;
    fields[items[i].text] = items[i + 1].text;
  }
  return fields;
}

// Every field of a definition is required. The version is read as i32, so a stored number beyond
// that range fails instead of being cut down.
Result<WorkflowDefinition> decode_definition(const Fields& fields) {
  WorkflowDefinition definition;
  DROVEK_TRY_ASSIGN(definition.id, required(fields, "id"));
  DROVEK_TRY_ASSIGN(definition.name, required(fields, "name"));
  DROVEK_TRY_ASSIGN(const std::string version, required(fields, "version"));
  DROVEK_TRY_ASSIGN(definition.version, parse_integer<std::int32_t>(version, "i32"));
  DROVEK_TRY_ASSIGN(const std::string dag, required(fields, "dag_data"));
  // The graph is copied byte for byte and not interpreted here; a std::string holds any byte,
  // zeros included.
  definition.dag_data.assign(dag.begin(), dag.end());
  DROVEK_TRY_ASSIGN(const std::string steps, required(fields, "step_metadata"));
  DROVEK_TRY_ASSIGN(definition.created_at, required_i64(fields, "created_at"));
  auto parsed = deserialize_step_metadata_map(steps);
  // The parser's error is wrapped so that the message says which stored field was bad.
  if (!parsed.ok()) return serialization("invalid workflow_definitions.step_metadata: " + parsed.error().detail());
  definition.step_metadata = std::move(parsed).value();
  return definition;
}

// Unlike a missing state field, which is an error, an unknown state text is accepted and reads as
// pending. Timestamps may be absent but must be numbers when present.
Result<WorkflowRun> decode_run(const Fields& fields) {
  WorkflowRun run;
  DROVEK_TRY_ASSIGN(run.id, required(fields, "id"));
  DROVEK_TRY_ASSIGN(run.definition_id, required(fields, "definition_id"));
  run.params = optional(fields, "params");
  DROVEK_TRY_ASSIGN(const std::string state, required(fields, "state"));
  run.state = run_state_or_pending(state);
  DROVEK_TRY_ASSIGN(run.started_at, optional_i64(fields, "started_at"));
  DROVEK_TRY_ASSIGN(run.completed_at, optional_i64(fields, "completed_at"));
  run.error = optional(fields, "error");
  run.parent_run_id = optional(fields, "parent_run_id");
  run.parent_node_name = optional(fields, "parent_node_name");
  DROVEK_TRY_ASSIGN(run.created_at, required_i64(fields, "created_at"));
  return run;
}

// The same rules as for a run: id, run_id, node_name and status must exist, an unknown status text
// reads as pending, and the remaining fields are optional. The compensation fields are read
// whatever the status is, with no check that they agree with it.
Result<WorkflowNode> decode_node(const Fields& fields) {
  WorkflowNode node;
  DROVEK_TRY_ASSIGN(node.id, required(fields, "id"));
  DROVEK_TRY_ASSIGN(node.run_id, required(fields, "run_id"));
  DROVEK_TRY_ASSIGN(node.node_name, required(fields, "node_name"));
  node.job_id = optional(fields, "job_id");
  DROVEK_TRY_ASSIGN(const std::string status, required(fields, "status"));
  node.status = node_status_or_pending(status);
  node.result_hash = optional(fields, "result_hash");
  DROVEK_TRY_ASSIGN(node.fan_out_count, optional_integer<std::int32_t>(fields, "fan_out_count", "i32"));
  node.fan_in_data = optional(fields, "fan_in_data");
  DROVEK_TRY_ASSIGN(node.started_at, optional_i64(fields, "started_at"));
  DROVEK_TRY_ASSIGN(node.completed_at, optional_i64(fields, "completed_at"));
  node.error = optional(fields, "error");
  node.compensation_job_id = optional(fields, "compensation_job_id");
  DROVEK_TRY_ASSIGN(node.compensation_started_at, optional_i64(fields, "compensation_started_at"));
  DROVEK_TRY_ASSIGN(node.compensation_completed_at, optional_i64(fields, "compensation_completed_at"));
  node.compensation_error = optional(fields, "compensation_error");
  return node;
}

// The list holds plain name and value pairs with no key in front, so a caller can append it behind
// its own script arguments.
std::vector<std::string> definition_fields(const WorkflowDefinition& definition) {
  std::vector<std::string> out;
  put(out, "id", definition.id);
  put(out, "name", definition.name);
  put(out, "version", std::to_string(definition.version));
  put(out, "dag_data", std::string(definition.dag_data.begin(), definition.dag_data.end()));
  put(out, "step_metadata", serialize_step_metadata_map(definition.step_metadata));
  put(out, "created_at", std::to_string(definition.created_at));
  return out;
}

// The namespace comes as a separate argument because the record has no member for it; without one
// the field is left out, and a store that has a namespace then treats the run as foreign.
std::vector<std::string> run_fields(const WorkflowRun& run, const std::optional<std::string>& namespace_) {
  std::vector<std::string> out;
  put(out, "id", run.id);
  put(out, "definition_id", run.definition_id);
  put_present(out, "params", run.params);
  put(out, "state", std::string(run_state_display(run.state)));
  put_present(out, "started_at", run.started_at);
  put_present(out, "completed_at", run.completed_at);
  put_present(out, "error", run.error);
  put_present(out, "parent_run_id", run.parent_run_id);
  put_present(out, "parent_node_name", run.parent_node_name);
  put_present(out, "namespace", namespace_);
  put(out, "created_at", std::to_string(run.created_at));
  return out;
}

// Absent values are left out, not cleared: writing this list over an existing hash with HSET would
// leave the old value of such a field in place.
std::vector<std::string> node_fields(const WorkflowNode& node) {
  std::vector<std::string> out;
  put(out, "id", node.id);
  put(out, "run_id", node.run_id);
  put(out, "node_name", node.node_name);
  put_present(out, "job_id", node.job_id);
  put(out, "status", std::string(node_status_text(node.status)));
  put_present(out, "result_hash", node.result_hash);
  put_present(out, "fan_out_count", node.fan_out_count);
  put_present(out, "fan_in_data", node.fan_in_data);
  put_present(out, "started_at", node.started_at);
  put_present(out, "completed_at", node.completed_at);
  put_present(out, "error", node.error);
  put_present(out, "compensation_job_id", node.compensation_job_id);
  put_present(out, "compensation_started_at", node.compensation_started_at);
  put_present(out, "compensation_completed_at", node.compensation_completed_at);
  put_present(out, "compensation_error", node.compensation_error);
  return out;
}

}  // namespace drovek::workflows::redis_wf
