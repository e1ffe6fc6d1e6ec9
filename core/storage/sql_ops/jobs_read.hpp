#pragma once
// Reading jobs back: by id (live first, then the archive), and the
// running jobs of a task.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

using NamespaceRef = const std::optional<std::string>&;

// With a namespace, a job of another namespace (or of none) is absent.
Result<std::optional<Job>> load_job(sql::Connection& connection, const std::string& job_id, NamespaceRef namespace_);
Result<std::optional<Job>> get_job(sql::ConnectionPool& pool, const std::string& job_id, NamespaceRef namespace_);
// Each job as get_job reads it, in the order given, over one connection.
Result<std::vector<std::optional<Job>>> get_jobs(sql::ConnectionPool& pool, const std::vector<std::string>& job_ids,
                                                 NamespaceRef namespace_);

// Running jobs of the task; without a namespace, of every namespace.
Result<std::int64_t> count_running_by_task(sql::ConnectionPool& pool, const std::string& task_name,
                                           NamespaceRef namespace_);

}  // namespace drovek::sql_ops
