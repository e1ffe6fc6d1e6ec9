#pragma once
// Running a job's work again as a new job: a job replayed, a dead letter
// retried. What the new job takes from its source, and the replay's steps,
// are the same on every backend; each backend lends its own operations.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/records.hpp"
#include "core/time.hpp"

namespace drovek {

// A new job, due now, that runs `source`'s work again: its queue, task,
// payload, priority, limits, notes and namespace. What it says of where it
// came from is the caller's.
template <class Source>
NewJob rerun_of(const Source& source) {
  NewJob request;
  request.queue = source.queue;
  request.task_name = source.task_name;
  request.payload = source.payload;
  request.priority = source.priority;
  request.max_retries = source.max_retries;
  request.timeout_ms = source.timeout_ms;
  request.result_ttl_ms = source.result_ttl_ms;
  request.notes = source.notes;
  request.namespace_ = source.namespace_;
  request.scheduled_at = now_ms();
  return request;
}

// Refuses, naming the job as `what` and giving its error, to run again a
// job set aside without what that takes: its arguments, or a record that
// reads (set_aside_errors.hpp). A replay and a dead letter's retry, by hand
// or automatic, ask it before they store anything.
Status check_runs_again(std::string_view what, const std::optional<std::string>& error);

// How the errors of the dead letters that the automatic retry passes by
// begin: jobs shed by overload ("codel:") or by a dropping rate limit
// ("rate_limit:"), which a retry would only shed again, and jobs that cannot
// run again (check_runs_again). A SQL store picks the entries by the same
// rule in its own search (an exact, case-sensitive prefix).
std::vector<std::string_view> auto_retry_passes_by();
// Whether the automatic retry passes by the dead letter of `error`; such
// an entry stays for the operator.
bool passed_by_auto_retry(const std::optional<std::string>& error);

// A dead letter run again: a rerun of the entry's own id whose metadata is
// the entry's with "__dlq_retry_count" set one past the entry's count, so
// that automatic retry can stop offering the job's line. Metadata that is not a JSON
// object starts over empty; keys come out sorted, nested ones too. An
// entry whose job cannot run again (check_runs_again) is refused.
Result<NewJob> dead_letter_retry(const DeadJobEntry& entry);

// The backend's operations a replay goes through.
struct ReplaySteps {
  // The job to replay, live or archived; none when it is missing.
  std::function<Result<std::optional<Job>>()> load;
  std::function<Result<Job>(NewJob)> store;
  std::function<Status(const ReplayRecord&)> record;
};

// Stores the job again as a new Pending job marked "replayed_from", then
// records the replay. A record that fails is logged, not returned: the new
// job is queued all the same. The new id; none when the job is missing. A
// job that cannot run again (check_runs_again) is refused.
Result<std::optional<std::string>> replay_job_through(const std::string& job_id, const ReplaySteps& steps);

}  // namespace drovek
