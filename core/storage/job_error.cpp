/*
 * Writes a failed attempt as a JSON object and reads it back. The reader reports each member by
 * its position in the field table, and that number picks the member of JobError to fill.
 */
#include "core/storage/job_error.hpp"

#include <array>

#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"

namespace drovek {
namespace {

// Positions are the case numbers in job_error_from_json and the order of values in the array form,
// so reordering needs both changed.
constexpr std::array<json::StructField, 5> kFields = {{
    {"id", true},
    {"job_id", true},
    {"attempt", true},
    {"error", true},
    {"failed_at", true},
}};
constexpr json::StructShape kShape{"JobError", kFields, kFields.size()};

}  // namespace

std::string job_error_to_json(const JobError& error) {
  json::Writer w;
  w.begin_object();
  w.key("id").string(error.id);
  w.key("job_id").string(error.job_id);
  w.key("attempt").integer(error.attempt);
  w.key("error").string(error.error);
  w.key("failed_at").integer(error.failed_at);
  w.end_object();
  return w.take();
}

Result<JobError> job_error_from_json(std::string_view text) {
  JobError out;
  // A value that can't be read returns its error, and the partly filled record is dropped.
  DROVEK_TRY(json::read_struct_document(text, kShape, [&](json::Reader& r, std::size_t index) -> Status {
    switch (index) {
      case 0: { DROVEK_TRY_ASSIGN(out.id, r.read_string()); break; }
      case 1: { DROVEK_TRY_ASSIGN(out.job_id, r.read_string()); break; }
      case 2: { DROVEK_TRY_ASSIGN(out.attempt, r.read_i32()); break; }
      case 3: { DROVEK_TRY_ASSIGN(out.error, r.read_string()); break; }
      case 4: { DROVEK_TRY_ASSIGN(out.failed_at, r.read_i64()); break; }
    }
    return {};
  }));
  return out;
}

}  // namespace drovek
