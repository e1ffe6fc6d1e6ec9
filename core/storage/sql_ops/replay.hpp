#pragma once
// The replay history: one record per job made by replaying another.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// A new Pending job copying the job's work (payload, queue, task, priority,
// retry limit, time-out, notes, namespace, result time-to-live), due now,
// with metadata {"replayed_from": <job_id>}; then the history record. The
// job is looked up in the namespace, live or archived; none when missing.
// The record is written after the job has committed: its failure is logged
// and the new job's id still returned, since the job is already queued.
Result<std::optional<std::string>> replay_job(sql::ConnectionPool& pool, const std::string& job_id,
                                              const std::optional<std::string>& namespace_);
// Stores the record as given, id and replay instant included.
Status record_replay(sql::ConnectionPool& pool, const ReplayRecord& record);
// The replays of one job, newest first, in every namespace.
Result<std::vector<ReplayRecord>> get_replay_history(sql::ConnectionPool& pool, const std::string& job_id);

}  // namespace drovek::sql_ops
