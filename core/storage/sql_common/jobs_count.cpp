/*
 * Builds the counting statements over live and archived jobs; nothing here runs them. Each
 * function chains filters and groupings on a select and renders it for the given dialect, keeping
 * no state. Optional filters pass through one helper, so an absent queue or namespace widens the
 * count instead of matching NULL.
 */
#include "core/storage/sql_common/jobs_count.hpp"


#include "core/storage/job.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace j = schema::jobs;

// An absent value yields no condition, so jobs of every namespace are counted. The claim differs:
// there, no namespace means `namespace IS NULL`.
std::optional<Condition> equals_if(const ColumnDecl& column, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return eq(column, *value);
}

}  // namespace

// Neither the due time nor `awaiting_deps` is tested, so jobs scheduled for later or still waiting
// on dependencies count too, in any namespace.
SqlStatement count_jobs_pending_by_queue(SqlDialect dialect, const std::string& queue) {
  return Select(j::table)
      .count_all()
      .where(eq(j::queue, queue))
      .where(eq(j::status, JobStatus::Pending))
      .render(dialect);
}

SqlStatement count_jobs_running_by_task(SqlDialect dialect, const std::string& task_name,
                                        const std::optional<std::string>& namespace_) {
  return Select(j::table)
      .count_all()
      .where(Composed(eq(j::task_name, task_name))
                 .add(eq(j::status, JobStatus::Running))
                 .add(equals_if(j::namespace_, namespace_)))
      .render(dialect);
}

// A subscription with 3 Pending and 1 Running jobs gives two rows, one per status. Jobs without a
// subscription are left out, or they would form groups under a NULL name.
SqlStatement count_jobs_by_subscription_status(SqlDialect dialect) {
  return Select(j::table)
      .column(j::topic)
      .column(j::subscription_name)
      .column(j::status)
      .count(j::id)
      .where(is_not_null(j::subscription_name))
      .where(in_list(j::status, {JobStatus::Pending, JobStatus::Running}))
      .group_by(j::topic)
      .group_by(j::subscription_name)
      .group_by(j::status)
      .render(dialect);
}

// Age runs from `created_at`, not `scheduled_at`, so a delayed job counts as old from its
// creation. A subscription with only Running jobs has no row.
SqlStatement select_jobs_oldest_pending_by_subscription(SqlDialect dialect) {
  return Select(j::table)
      .column(j::topic)
      .column(j::subscription_name)
      .min(j::created_at)
      .where(is_not_null(j::subscription_name))
      .where(eq(j::status, JobStatus::Pending))
      .group_by(j::topic)
      .group_by(j::subscription_name)
      .render(dialect);
}

SqlStatement count_jobs_by_queue_and_status(SqlDialect dialect, const std::optional<std::string>& namespace_) {
  return Select(j::table)
      .column(j::queue)
      .column(j::status)
      .count(j::id)
      .where(Composed().add(equals_if(j::namespace_, namespace_)))
      .group_by(j::queue)
      .group_by(j::status)
      .render(dialect);
}

// A job moved to the archive between this read and the one over `jobs` can show up in both counts
// or in neither, unless both share a snapshot.
SqlStatement count_archived_jobs_by_queue_and_status(SqlDialect dialect,
                                                     const std::optional<std::string>& namespace_) {
  namespace a = schema::archived_jobs;
  return Select(a::table)
      .column(a::queue)
      .column(a::status)
      .count(a::id)
      .where(Composed().add(equals_if(a::namespace_, namespace_)))
      .group_by(a::queue)
      .group_by(a::status)
      .render(dialect);
}

// The two filters are independent: a queue without a namespace counts that queue across all
// namespaces.
SqlStatement count_jobs_by_status(SqlDialect dialect, const std::optional<std::string>& queue,
                                  const std::optional<std::string>& namespace_) {
  return Select(j::table)
      .column(j::status)
      .count(j::id)
      .where(Composed().add(equals_if(j::queue, queue)).add(equals_if(j::namespace_, namespace_)))
      .group_by(j::status)
      .render(dialect);
}

SqlStatement count_archived_jobs_by_status(SqlDialect dialect, const std::optional<std::string>& queue,
                                           const std::optional<std::string>& namespace_) {
  namespace a = schema::archived_jobs;
  return Select(a::table)
      .column(a::status)
      .count(a::id)
      .where(Composed().add(equals_if(a::queue, queue)).add(equals_if(a::namespace_, namespace_)))
      .group_by(a::status)
      .render(dialect);
}

}  // namespace drovek::sql
