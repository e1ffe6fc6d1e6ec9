/*
 * Keeps the declarations of topics and the registered subscriptions. Writes go through
 * execute_once, and where the caller needs to know whether a row was hit, the row count becomes a
 * bool. Reads lease a connection of any kind and map rows to records. Reaping takes more steps: it
 * reads the owners, compares them in memory with the live workers and deletes the subscriptions of
 * the missing ones.
 */
#include "core/storage/sql_ops/topics_registry.hpp"

#include <set>

#include "core/storage/sql_common/topic_declarations.hpp"
#include "core/storage/sql_common/topic_subscriptions.hpp"
#include "core/storage/sql_ops/chunks.hpp"
#include "core/storage/sql_ops/support.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

namespace {

// In milliseconds. A shorter grace risks removing the subscriptions of a worker that is not yet in
// the live list; a longer one keeps those of dead workers around.
constexpr std::int64_t kEphemeralGraceMs = 60'000;

}  // namespace

Status declare_topic(sql::ConnectionPool& pool, const std::string& name, std::optional<std::int64_t> retention_ms) {
  const std::int64_t now = now_ms();
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::upsert_topics(d, name, retention_ms, now); }));
  return {};
}

Result<std::optional<TopicRecord>> topic_mode(sql::ConnectionPool& pool, const std::string& name) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_one<TopicRecord>(sql::select_topics_by_name(connection->dialect(), name),
                                            sql::topic_from_row);
}

Result<std::vector<TopicRecord>> list_declared_topics(sql::ConnectionPool& pool) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<TopicRecord>(sql::select_topics(connection->dialect()), sql::topic_from_row);
}

Status register_subscription(sql::ConnectionPool& pool, const SubscriptionRecord& subscription) {
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::upsert_topic_subscriptions(d, subscription); }));
  return {};
}

Result<bool> unsubscribe(sql::ConnectionPool& pool, const std::string& topic, const std::string& subscription_name) {
  DROVEK_TRY_ASSIGN(const std::int64_t deleted, execute_once(pool, [&](SqlDialect d) {
                      return sql::delete_topic_subscription(d, topic, subscription_name);
                    }));
  // Repeating the call finds no row and returns false, not an error.
  return deleted > 0;
}

Result<bool> set_subscription_active(sql::ConnectionPool& pool, const std::string& topic,
                                     const std::string& subscription_name, bool active) {
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return sql::update_topic_subscriptions_active(d, topic, subscription_name, active);
                    }));
  // SQLite and PostgreSQL count the rows an UPDATE matches even when the value stays the same, so
  // false means that there is no such subscription.
  return changed > 0;
}

Result<std::vector<SubscriptionRecord>> list_subscriptions(sql::ConnectionPool& pool) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<SubscriptionRecord>(sql::select_topic_subscriptions(connection->dialect()),
                                                   sql::subscription_from_row);
}

// A subscription switched off by set_subscription_active is left out here until it is switched on
// again.
Result<std::vector<SubscriptionRecord>> list_subscriptions_by_topic(sql::ConnectionPool& pool,
                                                                    const std::string& topic) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<SubscriptionRecord>(
      sql::select_topic_subscriptions_active_of_topic(connection->dialect(), topic), sql::subscription_from_row);
}

Result<std::uint64_t> reap_ephemeral_subscriptions(sql::ConnectionPool& pool,
                                                   const std::vector<std::string>& live_worker_ids) {
  // With now at 100000 the cutoff is 40000: a subscription created at 39000 may go, one created at
  // 50000 stays whoever owns it.
  const std::int64_t cutoff = sat_sub(now_ms(), kEphemeralGraceMs);
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  // The live list can be long, so the dead owners are found here and deleted
  // in chunks rather than tested with one NOT IN of every live worker.
  DROVEK_TRY_ASSIGN(auto owners, connection->query_texts(
                                     sql::select_topic_subscriptions_owners_before(connection->dialect(), cutoff)));
  // An empty live list makes every owner found above count as gone, so a caller must not pass one
  // merely because it failed to learn who is alive.
  const std::set<std::string> live(live_worker_ids.begin(), live_worker_ids.end());
  std::vector<std::string> gone;
  for (std::string& owner : owners)
    if (!live.contains(owner)) gone.push_back(std::move(owner));
  std::uint64_t deleted = 0;
  // The cutoff is passed again because an owner picked for an old subscription may also have a
  // recent one. With a cutoff of 40000 and subscriptions from 30000 and 50000, only the first is
  // deleted. No transaction spans the chunks: if a later one fails, what the earlier ones deleted
  // stays deleted.
  DROVEK_TRY(for_each_chunk(gone, [&](std::span<const std::string> chunk) -> Status {
    DROVEK_TRY_ASSIGN(const std::int64_t n, connection->execute(sql::delete_topic_subscriptions_of_owners(
                                                connection->dialect(), chunk, cutoff)));
    deleted += static_cast<std::uint64_t>(n);
    return {};
  }));
  return deleted;
}

}  // namespace drovek::sql_ops
