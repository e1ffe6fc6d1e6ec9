/*
 * Builds the SQL for the subscriptions table; each function returns a rendered statement and runs
 * nothing. A row is addressed by topic and subscription name together, and the statements that
 * read or move a cursor also require the log mode, so a fan-out subscription never matches them.
 * Registration leaves the cursor alone, and update_topic_subscriptions_cursor is the one statement
 * here that writes it. Clearing out owners takes two statements: one lists the owners of old
 * subscriptions, the other deletes the rows of the owners the caller passes back.
 */
#include "core/storage/sql_common/topic_subscriptions.hpp"

#include <vector>

#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"
#include "core/storage/sql_common/update.hpp"

namespace drovek::sql {

namespace {

namespace s = schema::topic_subscriptions;

// The same two columns are the conflict target of the upsert, which needs them unique, so this
// matches at most one row.
Condition is_subscription(const std::string& topic, const std::string& subscription_name) {
  return eq(s::topic, topic) && eq(s::subscription_name, subscription_name);
}

// The mode is compared as the text topic_mode_text gives, the same function whose result the
// upsert stores.
Condition is_log_subscription(const std::string& topic, const std::string& subscription_name) {
  return is_subscription(topic, subscription_name) && eq(s::mode, topic_mode_text(TopicMode::Log));
}

}  // namespace

// The insert row and the update list are separate: a column that a repeated registration should
// replace must be in both. `active` and `created_at` are only in the first, so a paused
// subscription stays paused when it is registered again. The nullable assignments write NULL for
// an absent value: a stored priority of 5 becomes NULL when the new record has none.
SqlStatement upsert_topic_subscriptions(SqlDialect dialect, const SubscriptionRecord& sub) {
  const std::string_view mode = topic_mode_text(sub.mode);
  return Insert(s::table)
      .row(InsertRow()
               .set(s::topic, sub.topic)
               .set(s::subscription_name, sub.subscription_name)
               .set(s::task_name, sub.task_name)
               .set(s::queue, sub.queue)
               .set(s::active, sub.active)
               .set(s::durable, sub.durable)
               .set_optional(s::owner_worker_id, schema::opt(sub.owner_worker_id))
               .set(s::created_at, sub.created_at)
               .set_optional(s::priority, schema::opt(sub.priority))
               .set_optional(s::max_retries, schema::opt(sub.max_retries))
               .set_optional(s::timeout_ms, schema::opt(sub.timeout_ms))
               .set(s::mode, mode))
      .on_conflict_do_update({s::topic, s::subscription_name},
                             {schema::assign(s::task_name, sub.task_name), schema::assign(s::queue, sub.queue),
                              schema::assign(s::durable, sub.durable),
                              schema::assign_nullable(s::owner_worker_id, schema::opt(sub.owner_worker_id)),
                              schema::assign_nullable(s::priority, schema::opt(sub.priority)),
                              schema::assign_nullable(s::max_retries, schema::opt(sub.max_retries)),
                              schema::assign_nullable(s::timeout_ms, schema::opt(sub.timeout_ms)),
                              schema::assign(s::mode, mode)})
      .render(dialect);
}

SqlStatement delete_topic_subscription(SqlDialect dialect, const std::string& topic,
                                       const std::string& subscription_name) {
  return Delete(s::table).where(is_subscription(topic, subscription_name)).render(dialect);
}

SqlStatement update_topic_subscriptions_active(SqlDialect dialect, const std::string& topic,
                                               const std::string& subscription_name, bool active) {
  // The result is dereferenced unchecked because render fails only on an empty set list, and one
  // plain assignment is always there.
  return *Update(s::table)
              .set(schema::assign(s::active, active))
              .where(is_subscription(topic, subscription_name))
              .render(dialect);
}

SqlStatement select_topic_subscriptions(SqlDialect dialect) {
  // Reads the column list that subscription_from_row is built on, so that reader fits these rows.
  return Select(s::table).columns(s::columns).render(dialect);
}

// Names are unique within a topic, so the second sort key settles every tie in `created_at` and
// the order is the same on each run.
SqlStatement select_topic_subscriptions_active_of_topic(SqlDialect dialect, const std::string& topic) {
  return Select(s::table)
      .columns(s::columns)
      .where(eq(s::topic, topic))
      .where(eq(s::active, true))
      .order_by(asc(s::created_at))
      .order_by(asc(s::subscription_name))
      .render(dialect);
}

// The answer is whether a row comes back; the selected column only gives the query something to
// return.
SqlStatement select_topic_subscriptions_log_exists(SqlDialect dialect, const std::string& topic,
                                                   const std::string& subscription_name) {
  return Select(s::table)
      .column(s::subscription_name)
      .where(is_log_subscription(topic, subscription_name))
      .limit(1)
      .render(dialect);
}

// Two outcomes must be told apart: no row means there is no such log subscription, while a row
// holding NULL means one that has no cursor yet.
SqlStatement select_topic_subscriptions_log_cursor(SqlDialect dialect, const std::string& topic,
                                                   const std::string& subscription_name) {
  return Select(s::table)
      .column(s::cursor)
      .where(is_log_subscription(topic, subscription_name))
      .limit(1)
      .render(dialect);
}

// log_position_from_row reads these columns by index 0, 1 and 2, so their order must not change.
// Inactive subscriptions are included, as `active` is not tested.
SqlStatement select_topic_subscriptions_log_positions(SqlDialect dialect) {
  return Select(s::table)
      .column(s::topic)
      .column(s::subscription_name)
      .column(s::cursor)
      .where(eq(s::mode, topic_mode_text(TopicMode::Log)))
      .render(dialect);
}

SqlStatement update_topic_subscriptions_cursor(SqlDialect dialect, const std::string& topic,
                                               const std::string& subscription_name, const std::string& cursor) {
  return *Update(s::table)
              .set(schema::assign(s::cursor, cursor))
              .where(is_log_subscription(topic, subscription_name))
              .where(is_null(s::cursor) || lt(s::cursor, cursor))
              .render(dialect);
}

// An owner with several subscriptions is listed once, and rows without an owner are left out.
SqlStatement select_topic_subscriptions_owners_before(SqlDialect dialect, std::int64_t cutoff) {
  return Select(s::table)
      .distinct()
      .column(s::owner_worker_id)
      .where(is_not_null(s::owner_worker_id))
      .where(lt(s::created_at, cutoff))
      .render(dialect);
}

SqlStatement delete_topic_subscriptions_of_owners(SqlDialect dialect, std::span<const std::string> owners,
                                                  std::int64_t cutoff) {
  // The cutoff is tested again beside the owner: with a cutoff of 1000, a listed owner's
  // subscription created at 1000 or later stays.
  return Delete(s::table)
      .where(in_list(s::owner_worker_id, std::vector<Param>(owners.begin(), owners.end())))
      .where(lt(s::created_at, cutoff))
      .render(dialect);
}

}  // namespace drovek::sql
