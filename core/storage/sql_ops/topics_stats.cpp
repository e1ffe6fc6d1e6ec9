/*
 * Computes two reports on subscriptions without writing anything. The log report reads the log
 * positions and runs one count for each, so its cost grows with their number. The backlog report
 * loads the subscriptions into a map first and then folds three grouped results, on job states,
 * oldest pending jobs and dead letters, into the entries by topic and name. Neither opens a
 * transaction, so figures from different statements may reflect slightly different moments.
 */
#include "core/storage/sql_ops/topics_stats.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/storage/sql_common/jobs_count.hpp"
#include "core/storage/sql_common/topic_backlog.hpp"
#include "core/storage/sql_common/topic_messages.hpp"
#include "core/storage/sql_common/topic_subscriptions.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

namespace {

// Time since `since`, never below 0 (a clock that went back, a future row).
std::int64_t age_at(std::int64_t now, std::int64_t since) { return std::max<std::int64_t>(0, sat_sub(now, since)); }

using SubscriptionKey = std::pair<std::string, std::string>;

// A grouped row names its subscription with a topic that only a job whose
// notes hold a subscription without a topic leaves NULL; such a row belongs
// to no subscription.
std::optional<SubscriptionKey> key_of(const sql::Row& row) {
  // The three statements folded into the backlog share this layout: topic in column 0,
  // subscription name in column 1, their own figures from column 2 on.
  auto topic = row.opt_text(0);
  if (!topic) return std::nullopt;
  return SubscriptionKey{std::move(*topic), row.text(1)};
}

}  // namespace

Result<std::vector<TopicLogStats>> topic_log_stats(sql::ConnectionPool& pool) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  const SqlDialect dialect = connection->dialect();
  // One clock reading serves the whole report, so its ages can be compared. With now at 5000 a
  // message from 2000 has an age of 3000, and one stamped 5200 has an age of 0.
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto positions, connection->query_all<sql::LogPosition>(
                                        sql::select_topic_subscriptions_log_positions(dialect),
                                        sql::log_position_from_row));
  std::vector<TopicLogStats> out;
  out.reserve(positions.size());
  for (sql::LogPosition& position : positions) {
    TopicLogStats stats{std::move(position.topic), std::move(position.subscription_name),
                        std::move(position.cursor), 0, std::nullopt};
    // Topic and cursor are taken from stats because position was emptied by the moves above.
    DROVEK_TRY(connection->scan(sql::count_topic_messages_after_cursor(dialect, stats.topic, stats.cursor),
                                [&](const sql::Row& row) {
                                  stats.lag = row.int64(0);
                                  // A NULL leaves the age unset, which differs from an age of 0:
                                  // there is no oldest message to measure.
                                  if (const auto oldest = row.opt_int64(1)) {
                                    stats.oldest_unacked_age_ms = age_at(now, *oldest);
                                  }
                                  return false;
                                }));
    out.push_back(std::move(stats));
  }
  return out;
}

Result<std::vector<TopicBacklogStats>> topic_backlog_stats(sql::ConnectionPool& pool) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  const SqlDialect dialect = connection->dialect();
  DROVEK_TRY_ASSIGN(auto subscriptions, connection->query_all<SubscriptionRecord>(
                                            sql::select_topic_subscriptions(dialect), sql::subscription_from_row));
  // Ordered by topic and then by name, which is also the order of the returned list.
  std::map<SubscriptionKey, TopicBacklogStats> merged;
  for (SubscriptionRecord& sub : subscriptions) {
    // Copies the two strings, since the next statement moves them out of sub. Moving them here
    // would leave the entry's own names empty.
    SubscriptionKey key{sub.topic, sub.subscription_name};
    merged.emplace(std::move(key), TopicBacklogStats{std::move(sub.topic), std::move(sub.subscription_name),
                                                     std::move(sub.task_name), std::move(sub.queue), sub.active,
                                                     sub.durable, 0, 0, 0, std::nullopt});
  }
  // Applies `apply` to the entry of each row's subscription, skipping rows
  // of subscriptions that are gone.
  const auto fold = [&](const SqlStatement& statement, auto apply) {
    return connection->query(statement, [&](const sql::Row& row) -> Status {
      const auto key = key_of(row);
      if (!key) return {};
      const auto entry = merged.find(*key);
      if (entry != merged.end()) apply(entry->second, row);
      return {};
    });
  };
  DROVEK_TRY(fold(sql::count_jobs_by_subscription_status(dialect), [](TopicBacklogStats& stats, const sql::Row& row) {
    // Each status arrives as its own row: a Pending row with 4 and a Running row with 1 set
    // pending to 4 and running to 1. Rows of other statuses change nothing, and a status without a
    // row keeps the 0 set above.
    const JobStatus status = job_status_from_int(row.int64(2));
    if (status == JobStatus::Pending) stats.pending = row.int64(3);
    if (status == JobStatus::Running) stats.running = row.int64(3);
  }));
  const std::int64_t now = now_ms();
  DROVEK_TRY(fold(sql::select_jobs_oldest_pending_by_subscription(dialect),
                  [&](TopicBacklogStats& stats, const sql::Row& row) {
                    stats.oldest_pending_age_ms = age_at(now, row.int64(2));
                  }));
  // Subscriptions without a row here keep their dead count of 0.
  DROVEK_TRY(fold(sql::count_dead_letter_by_subscription(dialect),
                  [](TopicBacklogStats& stats, const sql::Row& row) { stats.dead = row.int64(2); }));
  std::vector<TopicBacklogStats> out;
  out.reserve(merged.size());
  for (auto& [key, stats] : merged) out.push_back(std::move(stats));
  return out;
}

}  // namespace drovek::sql_ops
