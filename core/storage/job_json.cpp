/*
 * Turns a Job into JSON and back. The field table, the switch in read_field and the writer are
 * three lists of the same 25 members that must be changed together. Reading goes through the
 * table: it turns a member's name, or its place in an array, into an index, and read_field stores
 * the value under that index.
 */
#include "core/storage/job_json.hpp"

#include <array>

#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"

namespace drovek {
namespace {

using json::Reader;
using json::StructField;

// The position is the index read_field switches on, so a field put in the middle shifts the cases
// after it. The flag says whether the member must be present; one marked false may be missing and
// leaves the Job's default.
constexpr std::array<StructField, 25> kFields = {{
    {"id", true},
    {"queue", true},
    {"task_name", true},
    {"payload", true},
    {"status", true},
    {"priority", true},
    {"created_at", true},
    {"scheduled_at", true},
    {"started_at", false},
    {"completed_at", false},
    {"retry_count", true},
    {"max_retries", true},
    {"result", false},
    {"error", false},
    {"timeout_ms", true},
    {"unique_key", false},
    {"progress", false},
    {"metadata", false},
    {"notes", false},
    {"cancel_requested", true},
    {"expires_at", false},
    {"result_ttl_ms", false},
    {"namespace", false},
    {"has_deps", false},
    {"debounce_key", false},
}};

// Every array element is a field, has_deps included.
constexpr json::StructShape kShape{"Job", kFields, kFields.size()};

// Has to follow both the values of JobStatus, because a position is cast to the enum, and the
// spelling of job_status_name, because that is what job_to_json writes.
constexpr std::array<std::string_view, 6> kStatusNames = {"Pending", "Running", "Complete",
                                                          "Failed",  "Dead",    "Cancelled"};

// Plain members go through a temporary check that returns the error at once; optional members
// leave both the value and its absence to read_optional, which is given the reader for the value
// inside.
Status read_field(Reader& r, Job& job, std::size_t index) {
  const auto string = [&] { return r.read_string(); };
  const auto i64 = [&] { return r.read_i64(); };
  switch (index) {
    case 0: { DROVEK_TRY_ASSIGN(job.id, r.read_string()); return {}; }
    case 1: { DROVEK_TRY_ASSIGN(job.queue, r.read_string()); return {}; }
    case 2: { DROVEK_TRY_ASSIGN(job.task_name, r.read_string()); return {}; }
    case 3: { DROVEK_TRY_ASSIGN(job.payload, r.read_bytes()); return {}; }
    case 4: {
      // Gives the position of the name: "Complete" is at 2, which is JobStatus::Complete.
      DROVEK_TRY_ASSIGN(std::size_t status, json::read_unit_variant(r, "JobStatus", kStatusNames));
      job.status = static_cast<JobStatus>(status);
      return {};
    }
    case 5: { DROVEK_TRY_ASSIGN(job.priority, r.read_i32()); return {}; }
    case 6: { DROVEK_TRY_ASSIGN(job.created_at, r.read_i64()); return {}; }
    case 7: { DROVEK_TRY_ASSIGN(job.scheduled_at, r.read_i64()); return {}; }
    case 8: return read_optional(r, job.started_at, i64);
    case 9: return read_optional(r, job.completed_at, i64);
    case 10: { DROVEK_TRY_ASSIGN(job.retry_count, r.read_i32()); return {}; }
    case 11: { DROVEK_TRY_ASSIGN(job.max_retries, r.read_i32()); return {}; }
    case 12: return read_optional(r, job.result, [&] { return r.read_bytes(); });
    case 13: return read_optional(r, job.error, string);
    case 14: { DROVEK_TRY_ASSIGN(job.timeout_ms, r.read_i64()); return {}; }
    case 15: return read_optional(r, job.unique_key, string);
    case 16: return read_optional(r, job.progress, [&] { return r.read_i32(); });
    case 17: return read_optional(r, job.metadata, string);
    case 18: return read_optional(r, job.notes, string);
    case 19: { DROVEK_TRY_ASSIGN(job.cancel_requested, r.read_bool()); return {}; }
    case 20: return read_optional(r, job.expires_at, i64);
    case 21: return read_optional(r, job.result_ttl_ms, i64);
    case 22: return read_optional(r, job.namespace_, string);
    // May be missing, which leaves false, but when present it is read as a plain boolean and not
    // through read_optional.
    case 23: { DROVEK_TRY_ASSIGN(job.has_deps, r.read_bool()); return {}; }
    case 24: return read_optional(r, job.debounce_key, string);
  }
  return {};
}

}  // namespace

// Keys are written in the order of kFields, and an empty optional still gets its key, so the set
// of members is the same for each job.
std::string job_to_json(const Job& job) {
  json::Writer w;
  w.begin_object();
  w.key("id").string(job.id);
  w.key("queue").string(job.queue);
  w.key("task_name").string(job.task_name);
  w.key("payload").bytes(job.payload);
  // A status outside the enum is written as "Pending", a name the reader accepts.
  w.key("status").string(job_status_name(job.status));
  w.key("priority").integer(job.priority);
  w.key("created_at").integer(job.created_at);
  w.key("scheduled_at").integer(job.scheduled_at);
  w.key("started_at").optional_integer(job.started_at);
  w.key("completed_at").optional_integer(job.completed_at);
  w.key("retry_count").integer(job.retry_count);
  w.key("max_retries").integer(job.max_retries);
  w.key("result").optional_bytes(job.result);
  w.key("error").optional_string(job.error);
  w.key("timeout_ms").integer(job.timeout_ms);
  w.key("unique_key").optional_string(job.unique_key);
  w.key("progress").optional_integer(job.progress);
  w.key("metadata").optional_string(job.metadata);
  w.key("notes").optional_string(job.notes);
  w.key("cancel_requested").boolean(job.cancel_requested);
  w.key("expires_at").optional_integer(job.expires_at);
  w.key("result_ttl_ms").optional_integer(job.result_ttl_ms);
  // The key differs from the member's name because namespace is a C++ keyword.
  w.key("namespace").optional_string(job.namespace_);
  w.key("has_deps").boolean(job.has_deps);
  w.key("debounce_key").optional_string(job.debounce_key);
  w.end_object();
  return w.take();
}

// The job is filled in place while the document is read, so a late error can leave it half filled;
// in that case the error is returned and the job is not.
Result<Job> job_from_json(std::string_view text) {
  Job job;
  DROVEK_TRY(json::read_struct_document(
      text, kShape, [&](Reader& reader, std::size_t index) { return read_field(reader, job, index); }));
  return job;
}

}  // namespace drovek
