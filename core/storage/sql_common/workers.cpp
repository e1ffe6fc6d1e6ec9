/*
 * Builds the SQL for the worker registry: registration, heartbeats, status changes and removal.
 * Both ways of registering write the row made by registration_row; they differ in the guard that
 * decides whether an existing row may be overwritten. Liveness rests on the last heartbeat alone:
 * a time at or after the limit counts as live, an earlier one as stale. The heartbeat statements
 * are upserts, so they work whether or not the row still exists.
 */
#include "core/storage/sql_common/workers.hpp"

#include <array>

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"
#include "core/storage/sql_common/update.hpp"

namespace drovek::sql {

namespace {

namespace w = schema::workers;
using schema::assign;
using schema::assign_nullable;
using schema::opt;

constexpr std::string_view kActive = "active";
constexpr std::string_view kDraining = "draining";

// Sets every column that worker_fields binds, so a registration leaves nothing of an earlier
// holder behind once absent values are cleared. A column added to the table has to be added here
// too.
InsertRow registration_row(const WorkerRegistration& worker, std::int64_t now) {
  InsertRow row;
  row.set(w::worker_id, worker.worker_id)
      .set(w::last_heartbeat, now)
      .set(w::queues, worker.queues)
      .set(w::status, kActive)
      .set_optional(w::tags, opt(worker.tags))
      .set_optional(w::resources, opt(worker.resources))
      .set_optional(w::resource_health, opt(worker.resource_health))
      .set(w::threads, worker.threads)
      .set(w::started_at, now)
      .set_optional(w::hostname, opt(worker.hostname))
      .set_optional(w::pid, opt(worker.pid))
      .set_optional(w::pool_type, opt(worker.pool_type))
      .set_optional(w::sdk, opt(worker.sdk))
      .set_optional(w::sdk_version, opt(worker.sdk_version))
      .set_optional(w::instance, opt(worker.instance));
  return row;
}

}  // namespace

SqlStatement insert_workers_unless_live(SqlDialect dialect, const WorkerRegistration& worker, std::int64_t now,
                                        std::int64_t live_since) {
  InsertRow row = registration_row(worker, now);
  // The assignments are taken from the row before it is moved into the insert. Clear turns absent
  // values into NULL assignments; otherwise the former holder's hostname or tags could survive.
  SetList whole = row_assignments(row, AbsentColumns::Clear);
  // The condition tests the row already stored. With `live_since` at 1000, a heartbeat of 999 is
  // overwritten, while one of 1000 stays and no worker_id is returned.
  return Insert(w::table)
      .row(std::move(row))
      .on_conflict_do_update({w::worker_id}, std::move(whole), lt(w::last_heartbeat, live_since))
      .returning(w::worker_id)
      .render(dialect);
}

SqlStatement update_workers_take_over(SqlDialect dialect, const WorkerRegistration& worker, std::int64_t now,
                                      const WorkerRecord& seen) {
  Update update(w::table);
  for (schema::Assignment& assignment : row_assignments(registration_row(worker, now), AbsentColumns::Clear)) {
    update.set(std::move(assignment));
  }
  // A compare-and-set on what the caller read earlier: if the heartbeat or instance has changed
  // since, no row matches and nothing is written. An absent instance needs IS NULL, because `=
  // NULL` is never true.
  update.where(eq(w::worker_id, seen.worker_id))
      .where(eq(w::last_heartbeat, seen.last_heartbeat))
      .where(seen.instance ? eq(w::instance, *seen.instance) : is_null(w::instance));
  // The row always assigns its id and heartbeat.
  return *update.render(dialect);
}

SqlStatement select_workers_by_id(SqlDialect dialect, const std::string& worker_id) {
  return Select(w::table).columns(w::columns).where(eq(w::worker_id, worker_id)).limit(1).render(dialect);
}

// Status is not in the update list, so a draining worker stays draining through its heartbeats.
SqlStatement upsert_workers_heartbeat(SqlDialect dialect, const std::string& worker_id, std::int64_t now,
                                      const std::optional<std::string>& resource_health) {
  return Insert(w::table)
      .row(InsertRow()
               .set(w::worker_id, worker_id)
               .set(w::last_heartbeat, now)
               .set_optional(w::resource_health, opt(resource_health)))
      .on_conflict_do_update({w::worker_id},
                             {assign(w::last_heartbeat, now), assign_nullable(w::resource_health, opt(resource_health))})
      .render(dialect);
}

SqlStatement upsert_workers_last_heartbeat(SqlDialect dialect, const std::string& worker_id, std::int64_t now) {
  return Insert(w::table)
      .row(InsertRow().set(w::worker_id, worker_id).set(w::last_heartbeat, now))
      .on_conflict_do_update({w::worker_id}, {assign(w::last_heartbeat, now)})
      .render(dialect);
}

// This is the exact complement of the test in delete_workers_stale_returning: for one cutoff, a
// heartbeat equal to it is live here and is not deleted there.
SqlStatement select_workers_live_ids(SqlDialect dialect, std::int64_t cutoff) {
  return Select(w::table).column(w::worker_id).where(ge(w::last_heartbeat, cutoff)).render(dialect);
}

SqlStatement delete_workers_by_id(SqlDialect dialect, const std::string& worker_id) {
  return Delete(w::table).where(eq(w::worker_id, worker_id)).render(dialect);
}

SqlStatement select_workers(SqlDialect dialect) { return Select(w::table).columns(w::columns).render(dialect); }

// An unknown id matches no row, so unlike a heartbeat this never creates one.
SqlStatement update_workers_status(SqlDialect dialect, const std::string& worker_id, bool draining) {
  // One plain assignment always renders.
  return *Update(w::table)
              .set(assign(w::status, std::string(draining ? kDraining : kActive)))
              .where(eq(w::worker_id, worker_id))
              .render(dialect);
}

SqlStatement delete_workers_stale_returning(SqlDialect dialect, std::int64_t cutoff) {
  return Delete(w::table)
      .where(lt(w::last_heartbeat, cutoff))
      .returning(std::array{w::worker_id})
      .render(dialect);
}

}  // namespace drovek::sql
