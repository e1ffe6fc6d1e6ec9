#include "core/storage/reruns.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/json/document.hpp"
#include "core/log.hpp"
#include "core/storage/set_aside_errors.hpp"
#include "core/uuid.hpp"

namespace drovek {

namespace {

// As the scheduler writes them.
constexpr std::array<std::string_view, 2> kShedStarts{"codel:", "rate_limit:"};

}  // namespace

std::vector<std::string_view> auto_retry_passes_by() {
  std::vector<std::string_view> starts(kShedStarts.begin(), kShedStarts.end());
  for (const std::string_view start : lost_work_error_starts()) starts.push_back(start);
  return starts;
}

bool passed_by_auto_retry(const std::optional<std::string>& error) {
  if (!error) return false;
  for (const std::string_view start : kShedStarts) {
    if (error->starts_with(start)) return true;
  }
  return set_aside_without_its_work(error);
}

Status check_runs_again(std::string_view what, const std::optional<std::string>& error) {
  if (!set_aside_without_its_work(error)) return {};
  // What the set-aside found, as it wrote it, is what was lost: a summary
  // of ours could say less, or other.
  return CoreError::invalid_input(fmt::format("{} cannot be run again: it was {}", what, *error));
}

Result<NewJob> dead_letter_retry(const DeadJobEntry& entry) {
  DROVEK_TRY(check_runs_again(fmt::format("dead letter {} of job {}", entry.id, entry.original_job_id), entry.error));
  nlohmann::json object = nlohmann::json::object();
  if (entry.metadata) {
    auto parsed = json::parse_document(*entry.metadata);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
  }
  object["__dlq_retry_count"] = static_cast<std::int64_t>(entry.dlq_retry_count) + 1;
  NewJob request = rerun_of(entry);
  request.id = entry.id;
  // Invalid UTF-8 in stored text must not throw out of a maintenance step.
  request.metadata = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

Result<std::optional<std::string>> replay_job_through(const std::string& job_id, const ReplaySteps& steps) {
  DROVEK_TRY_ASSIGN(const std::optional<Job> original, steps.load());
  if (!original) return std::optional<std::string>{};
  DROVEK_TRY(check_runs_again(fmt::format("job {}", job_id), original->error));
  NewJob request = rerun_of(*original);
  // An id is caller text: the JSON writer escapes it, so no id can break
  // out of the document.
  request.metadata =
      nlohmann::json{{"replayed_from", job_id}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  DROVEK_TRY_ASSIGN(const Job replay, steps.store(std::move(request)));
  ReplayRecord record;
  record.id = uuid_v7();
  record.original_job_id = job_id;
  record.replay_job_id = replay.id;
  record.replayed_at = now_ms();
  record.original_result = original->result;
  record.original_error = original->error;
  if (Status recorded = steps.record(record); !recorded) {
    log::warn("drovek::storage::sql_common::replay",
              "replay {} of job {} is queued but its history record failed: {}", replay.id, job_id,
              recorded.error().to_string());
  }
  return std::optional<std::string>{replay.id};
}

}  // namespace drovek
