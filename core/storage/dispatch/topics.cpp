/*
 * Runs publish/subscribe operations on the store in use, choosing through route between the SQL
 * helpers, given the backend's pool, and the Redis helpers, given the backend itself. Little else
 * is decided here: a declaration is vetted, payloads are measured, and two paths are put together
 * from several calls. Publishing measures the payload, appends to the log, then turns the targets
 * the append reports into jobs. Reaping holds an election when given a worker id, lists the live
 * workers, then sweeps. A failing step ends its path with that step's error; a log message already
 * appended stays.
 */
#include "core/storage/dispatch/topics.hpp"

#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "core/storage/dispatch/route.hpp"
#include "core/storage/redis/subscriptions.hpp"
#include "core/storage/redis/topic_declarations.hpp"
#include "core/storage/redis/topic_log.hpp"
#include "core/storage/redis/topic_retention.hpp"
#include "core/storage/redis/topic_stats.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/dispatch/value_limits.hpp"
#include "core/storage/sql_ops/topics_log.hpp"
#include "core/storage/sql_ops/topics_publish.hpp"
#include "core/storage/sql_ops/topics_purge.hpp"
#include "core/storage/sql_ops/topics_registry.hpp"
#include "core/storage/sql_ops/topics_stats.hpp"
#include "core/storage/topic_delivery.hpp"
#include "core/time.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;

namespace {

// Appends the publish to the topic's log when it keeps one; whom else it
// reaches.
Result<PublishTargets> append_to_log(const StorageBackend& backend, const PublishRequest& request) {
  // On SQL the lookup, the decision and the append are separate calls made here; on Redis one call
  // takes the whole request. Both give back the same PublishTargets, so storage_publish needs no
  // knowledge of the store.
  return route(
      backend,
      [&](const SqlBackend auto& b) -> Result<PublishTargets> {
        PublishTargets targets;
        // Read once for two uses: it helps decide whether the message is logged, and it travels
        // back to the caller as the list the fan-out is built from.
        DROVEK_TRY_ASSIGN(targets.subscriptions, sql_ops::list_subscriptions_by_topic(sql_pool(b), request.topic));
        if (!has_log_subscription(targets.subscriptions)) {
          DROVEK_TRY_ASSIGN(targets.declared, sql_ops::topic_mode(sql_pool(b), request.topic));
        }
        // An empty result means this publish leaves nothing in the log. That is no error, and the
        // targets still go back so that fan-out goes ahead. When there is an append, its own
        // expires_at is stored, not the request's field directly, because log_append_of has
        // settled the expiry.
        if (const auto append = log_append_of(request, targets)) {
          DROVEK_TRY(sql_ops::append_topic_message(sql_pool(b), request.topic, request.payload, request.metadata,
                                                   request.notes, append->expires_at));
        }
        return targets;
      },
      [&](const RedisBackend& b) { return redis_publish(b, request); });
}

}  // namespace

// Both checks stand before route, so a refused declaration reaches neither store and the rules are
// the same on SQL and Redis.
Status storage_declare_topic(const StorageBackend& backend, const std::string& name, TopicMode mode,
                             std::optional<std::int64_t> retention_ms) {
  // Fan-out needs no declaration, since the subscriptions found at publish time decide who gets a
  // job.
  if (mode != TopicMode::Log) {
    return CoreError(ErrorKind::Config,
                     "only \"log\" topics are declarable, got " + std::string(topic_mode_name(mode)));
  }
  // No retention at all passes, and so does 0; -1 is refused.
  if (retention_ms && *retention_ms < 0) return CoreError(ErrorKind::Config, "topic retention_ms must be non-negative");
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::declare_topic(sql_pool(b), name, retention_ms); },
               [&](const RedisBackend& b) { return redis_declare_topic(b, name, retention_ms); });
}

// The two layers differ in meaning: the Result carries a failure of the store, the optional inside
// it whether there is a record to give.
Result<std::optional<TopicRecord>> storage_topic_mode(const StorageBackend& backend, const std::string& name) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::topic_mode(sql_pool(b), name); },
               [&](const RedisBackend& b) { return redis_topic_mode(b, name); });
}

Result<std::vector<TopicRecord>> storage_list_declared_topics(const StorageBackend& backend) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::list_declared_topics(sql_pool(b)); },
               [&](const RedisBackend& b) { return redis_list_declared_topics(b); });
}

// The record's mode settles what a later publish does with the subscription: one of mode Log gets
// no job, any other gets a delivery job.
Status storage_register_subscription(const StorageBackend& backend, const SubscriptionRecord& subscription) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::register_subscription(sql_pool(b), subscription); },
               [&](const RedisBackend& b) { return redis_register_subscription(b, subscription); });
}

// An unknown topic or name gives false, so unsubscribing a second time is not an error.
Result<bool> storage_unsubscribe(const StorageBackend& backend, const std::string& topic,
                                 const std::string& subscription_name) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::unsubscribe(sql_pool(b), topic, subscription_name); },
               [&](const RedisBackend& b) { return redis_unsubscribe(b, topic, subscription_name); });
}

// An inactive subscription stays registered but drops out of the by-topic list, which holds active
// ones and is what an SQL publish works from. It therefore gets no delivery jobs until it is
// switched on again.
Result<bool> storage_set_subscription_active(const StorageBackend& backend, const std::string& topic,
                                             const std::string& subscription_name, bool active) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::set_subscription_active(sql_pool(b), topic, subscription_name, active);
      },
      [&](const RedisBackend& b) { return redis_set_subscription_active(b, topic, subscription_name, active); });
}

Result<std::vector<SubscriptionRecord>> storage_list_subscriptions(const StorageBackend& backend) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::list_subscriptions(sql_pool(b)); },
               [&](const RedisBackend& b) { return redis_list_subscriptions(b); });
}

// An SQL publish reads the same list, so the order given here is also the order in which its
// delivery jobs are built.
Result<std::vector<SubscriptionRecord>> storage_list_subscriptions_by_topic(const StorageBackend& backend,
                                                                            const std::string& topic) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::list_subscriptions_by_topic(sql_pool(b), topic); },
               [&](const RedisBackend& b) { return redis_list_subscriptions_by_topic(b, topic); });
}

Result<TopicMessageRecord> storage_append_topic_message(const StorageBackend& backend, const std::string& topic,
                                                        Bytes payload, std::optional<std::string> metadata,
                                                        std::optional<std::string> notes,
                                                        std::optional<std::int64_t> expires_at) {
  // The size is taken while the payload is still whole: the branches below move it away, and the
  // check must come before the first write.
  DROVEK_TRY(storage_check_value(backend, "message payload", payload.size()));
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        // A backend is of one kind, so just one of the two branches runs and both may move out of
        // the same parameters. Code added after the route must not use them.
        return sql_ops::append_topic_message(sql_pool(b), topic, std::move(payload), std::move(metadata),
                                             std::move(notes), expires_at);
      },
      [&](const RedisBackend& b) {
        return redis_append_topic_message(b, topic, std::move(payload), std::move(metadata), std::move(notes),
                                          expires_at);
      });
}

Result<std::vector<Job>> storage_publish(const StorageBackend& backend, const PublishRequest& request) {
  // Before the message is appended: its deliveries carry the same bytes.
  DROVEK_TRY(storage_check_value(backend, "message payload", request.payload.size()));
  // The log comes first. If the append fails, no job has been enqueued and the publish ends here;
  // if the enqueue below fails, the message is already in the log for its readers.
  DROVEK_TRY_ASSIGN(const auto targets, append_to_log(backend, request));
  std::vector<NewJob> deliveries;
  // Log subscriptions are passed over because they read the message from the log. With two fan-out
  // subscriptions and one log subscription, a publish makes two jobs.
  for (const SubscriptionRecord& sub : targets.subscriptions)
    if (sub.mode != TopicMode::Log) deliveries.push_back(build_delivery_job(request, sub));
  // A publish that reaches log readers alone, or nobody, succeeds with an empty list and never
  // touches the job queue.
  if (deliveries.empty()) return std::vector<Job>{};
  // With a key, the batch has to look for live jobs that hold the same delivery keys, which the
  // plain batch does not do. The vector is moved in either case, as this is its last use.
  if (request.idempotency_key) return storage_enqueue_unique_batch(backend, std::move(deliveries));
  return storage_enqueue_batch(backend, std::move(deliveries));
}

// Reading by cursor pairs with storage_ack_topic_cursor, which acknowledges by position. Leased
// messages are instead settled one at a time by id, through storage_ack_message or
// storage_nack_message.
Result<std::vector<TopicMessageRecord>> storage_read_topic_messages(const StorageBackend& backend,
                                                                    const std::string& topic,
                                                                    const std::string& subscription_name,
                                                                    std::int64_t limit) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::read_topic_messages(sql_pool(b), topic, subscription_name, limit);
      },
      [&](const RedisBackend& b) { return redis_read_topic_messages(b, topic, subscription_name, limit); });
}

Result<bool> storage_ack_topic_cursor(const StorageBackend& backend, const std::string& topic,
                                      const std::string& subscription_name, const std::string& cursor) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::ack_topic_cursor(sql_pool(b), topic, subscription_name, cursor);
      },
      [&](const RedisBackend& b) { return redis_ack_topic_cursor(b, topic, subscription_name, cursor); });
}

// The clock is the caller's: with now 1000 and visibility_ms 30000 the lease runs until 31000. The
// value should come from the same clock on each call, or leases end early or late.
Result<std::vector<TopicMessageRecord>> storage_lease_topic_messages(const StorageBackend& backend,
                                                                     const std::string& topic,
                                                                     const std::string& subscription_name,
                                                                     std::int64_t limit, std::int64_t visibility_ms,
                                                                     std::int64_t now) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::lease_topic_messages(sql_pool(b), topic, subscription_name, limit, visibility_ms, now);
      },
      [&](const RedisBackend& b) {
        return redis_lease_topic_messages(b, topic, subscription_name, limit, visibility_ms, now);
      });
}

// Settles one message for one subscription, hence all three names; other subscriptions of the
// topic keep their own state for it.
Result<bool> storage_ack_message(const StorageBackend& backend, const std::string& topic,
                                 const std::string& subscription_name, const std::string& message_id) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::ack_message(sql_pool(b), topic, subscription_name, message_id);
      },
      [&](const RedisBackend& b) { return redis_ack_message(b, topic, subscription_name, message_id); });
}

// Takes the same three names as storage_ack_message, and likewise gives false for an unknown topic
// or subscription.
Result<bool> storage_nack_message(const StorageBackend& backend, const std::string& topic,
                                  const std::string& subscription_name, const std::string& message_id) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::nack_message(sql_pool(b), topic, subscription_name, message_id);
      },
      [&](const RedisBackend& b) { return redis_nack_message(b, topic, subscription_name, message_id); });
}

Result<std::vector<TopicLogStats>> storage_topic_log_stats(const StorageBackend& backend) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::topic_log_stats(sql_pool(b)); },
               [&](const RedisBackend& b) { return redis_topic_log_stats(b); });
}

Result<std::vector<TopicBacklogStats>> storage_topic_backlog_stats(const StorageBackend& backend) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::topic_backlog_stats(sql_pool(b)); },
               [&](const RedisBackend& b) { return redis_topic_backlog_stats(b); });
}

// The bound holds for one call, which keeps its transaction short. With 2500 messages due and
// max_rows 1000 at least three calls are needed, and the returned count tells the caller how far
// each one got.
Result<std::uint64_t> storage_purge_topic_messages(const StorageBackend& backend, std::int64_t now,
                                                   std::int64_t max_rows) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::purge_topic_messages(sql_pool(b), now, max_rows); },
               [&](const RedisBackend& b) { return redis_purge_topic_messages(b, now, max_rows); });
}

Result<std::uint64_t> storage_reap_ephemeral_subscriptions(const StorageBackend& backend,
                                                           const std::optional<std::string>& worker_id) {
  if (worker_id) {
    // The dead-worker reaper's own election: one worker sweeps both the
    // workers and their subscriptions.
    DROVEK_TRY_ASSIGN(const bool reaper, storage_elect_reaper(backend, *worker_id));
    // A worker that loses the election reports 0, the same as a sweep that found nothing to drop,
    // so the count does not tell who holds the lock.
    if (!reaper) return std::uint64_t{0};
  }
  // Workers seen within the liveness window count as live: with a window of 30000 ms and the clock
  // at 1000000, the cutoff is 970000. A failed listing must end the call, since sweeping with an
  // empty list would treat all owners as gone. A worker that starts after this read is missing
  // from the list, and the minimum age of a swept subscription covers its new ones.
  DROVEK_TRY_ASSIGN(const auto live, storage_list_live_worker_ids(backend, sat_sub(now_ms(), kWorkerLivenessMs)));
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::reap_ephemeral_subscriptions(sql_pool(b), live); },
               [&](const RedisBackend& b) { return redis_reap_ephemeral_subscriptions(b, live); });
}

}  // namespace drovek
