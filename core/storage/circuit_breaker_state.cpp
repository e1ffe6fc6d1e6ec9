/*
 * Converts a CircuitBreakerState to and from JSON. One table of field names fixes the numbering
 * that the name lookup returns and the reader switches on, and the writer emits its keys in the
 * same order. Reading starts from a state with the struct's defaults and overwrites the fields
 * that the document holds. A new field therefore has to be added to the table, the reader's switch
 * and the writer together.
 */
#include "core/storage/circuit_breaker_state.hpp"

#include <array>

#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"

namespace drovek {
namespace {

// The position in this table is the field's number in read_field, so moving a row without its case
// would load values into the wrong members. The flag marks a required field.
constexpr std::array<json::StructField, 14> kFields = {{
    {"task_name", true},
    {"state", true},
    {"failure_count", true},
    {"last_failure_at", false},
    {"opened_at", false},
    {"half_open_at", false},
    {"threshold", true},
    {"window_ms", true},
    {"cooldown_ms", true},
    {"half_open_max_probes", false},
    {"half_open_success_rate", false},
    {"half_open_probe_count", false},
    {"half_open_success_count", false},
    {"half_open_failure_count", false},
}};
// An array has no names, so it must reach the last required field: cooldown_ms is at position 8,
// which makes nine values.
constexpr json::StructShape kShape{"CircuitBreakerState", kFields, 9};

// Has to stay equal to the struct's own default for half_open_success_rate, or a null rate and an
// absent one would load differently.
constexpr double kDefaultSuccessRate = 0.8;

// A null clears the field, while 0 is kept as a real instant. The null check comes first because
// read_i64 is meant for a number.
Status read_optional_instant(json::Reader& r, std::optional<std::int64_t>& field) {
  DROVEK_TRY_ASSIGN(bool was_null, r.skip_null());
  if (was_null) {
    field.reset();
    return {};
  }
  DROVEK_TRY_ASSIGN(field, r.read_i64());
  return {};
}

Status read_field(json::Reader& r, CircuitBreakerState& s, std::size_t index) {
  switch (index) {
    case 0: { DROVEK_TRY_ASSIGN(s.task_name, r.read_string()); break; }
    case 1: { DROVEK_TRY_ASSIGN(s.state, r.read_i32()); break; }
    case 2: { DROVEK_TRY_ASSIGN(s.failure_count, r.read_i32()); break; }
    case 3: return read_optional_instant(r, s.last_failure_at);
    case 4: return read_optional_instant(r, s.opened_at);
    case 5: return read_optional_instant(r, s.half_open_at);
    case 6: { DROVEK_TRY_ASSIGN(s.threshold, r.read_i32()); break; }
    case 7: { DROVEK_TRY_ASSIGN(s.window_ms, r.read_i64()); break; }
    case 8: { DROVEK_TRY_ASSIGN(s.cooldown_ms, r.read_i64()); break; }
    case 9: { DROVEK_TRY_ASSIGN(s.half_open_max_probes, r.read_i32()); break; }
    case 10: {
      // The writer turns a rate that is not finite into null; read that back
      // as the default rather than leaving the breaker unreadable.
      DROVEK_TRY_ASSIGN(bool was_null, r.skip_null());
      if (was_null) {
        s.half_open_success_rate = kDefaultSuccessRate;
        break;
      }
      DROVEK_TRY_ASSIGN(s.half_open_success_rate, r.read_f64());
      break;
    }
    case 11: { DROVEK_TRY_ASSIGN(s.half_open_probe_count, r.read_i32()); break; }
    case 12: { DROVEK_TRY_ASSIGN(s.half_open_success_count, r.read_i32()); break; }
    case 13: { DROVEK_TRY_ASSIGN(s.half_open_failure_count, r.read_i32()); break; }
  }
  return {};
}

}  // namespace

std::string_view breaker_state_python_name(std::int32_t state) {
  switch (state) {
    case 1: return "open";
    case 2: return "half_open";
    default: return "closed";
  }
}

// Returns the table position, so "opened_at" gives 4, the case that fills opened_at in read_field.
// The match is exact, including case.
std::optional<std::size_t> circuit_breaker_state_field_id(std::string_view name) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].name == name) return i;
  }
  return std::nullopt;
}

// Writes all fourteen keys, also those the reader can do without, so a stored state does not
// depend on the defaults in force when it is read back.
std::string circuit_breaker_state_to_json(const CircuitBreakerState& s) {
  json::Writer w;
  w.begin_object();
  w.key("task_name").string(s.task_name);
  w.key("state").integer(s.state);
  w.key("failure_count").integer(s.failure_count);
  w.key("last_failure_at").optional_integer(s.last_failure_at);
  w.key("opened_at").optional_integer(s.opened_at);
  w.key("half_open_at").optional_integer(s.half_open_at);
  w.key("threshold").integer(s.threshold);
  w.key("window_ms").integer(s.window_ms);
  w.key("cooldown_ms").integer(s.cooldown_ms);
  w.key("half_open_max_probes").integer(s.half_open_max_probes);
  w.key("half_open_success_rate").f64(s.half_open_success_rate);
  w.key("half_open_probe_count").integer(s.half_open_probe_count);
  w.key("half_open_success_count").integer(s.half_open_success_count);
  w.key("half_open_failure_count").integer(s.half_open_failure_count);
  w.end_object();
  return w.take();
}

Result<CircuitBreakerState> circuit_breaker_state_from_json(std::string_view text) {
  // The defaults set here are what absent optional fields keep: a document with just the six
  // required ones gives half_open_max_probes 5 and a success rate of 0.8. On an error this partly
  // filled state is discarded.
  CircuitBreakerState state;
  DROVEK_TRY(json::read_struct_document(
      text, kShape, [&](json::Reader& r, std::size_t index) { return read_field(r, state, index); }));
  return state;
}

}  // namespace drovek
