#pragma once
// Publish/subscribe on the backend the queue holds: declared log topics,
// fan-out and log subscriptions, publishing, reading a log by cursor or by
// leases, statistics, the retention purge of messages and the reaping of
// subscriptions whose owning worker is gone. Unknown topics and
// subscriptions are no error: reads give empty lists, changes false.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "core/storage/records.hpp"
#include "core/storage/topic_records.hpp"

namespace drovek {

// Declares a log topic (a fan-out topic is refused, as is a negative
// retention); declaring it again replaces its retention.
Status storage_declare_topic(const StorageBackend& backend, const std::string& name, TopicMode mode,
                             std::optional<std::int64_t> retention_ms);
Result<std::optional<TopicRecord>> storage_topic_mode(const StorageBackend& backend, const std::string& name);
Result<std::vector<TopicRecord>> storage_list_declared_topics(const StorageBackend& backend);

// Registers the subscription or updates it in place, keeping its active
// state, creation time and cursor.
Status storage_register_subscription(const StorageBackend& backend, const SubscriptionRecord& subscription);
Result<bool> storage_unsubscribe(const StorageBackend& backend, const std::string& topic,
                                 const std::string& subscription_name);
Result<bool> storage_set_subscription_active(const StorageBackend& backend, const std::string& topic,
                                             const std::string& subscription_name, bool active);
Result<std::vector<SubscriptionRecord>> storage_list_subscriptions(const StorageBackend& backend);
// The active subscriptions of `topic`, oldest first, ties by name.
Result<std::vector<SubscriptionRecord>> storage_list_subscriptions_by_topic(const StorageBackend& backend,
                                                                            const std::string& topic);

// Appends a message to the topic's log as it is, under a new id. A
// message past what the store gives back (value_limits.hpp) is refused
// here and by the publish, writing nothing.
Result<TopicMessageRecord> storage_append_topic_message(const StorageBackend& backend, const std::string& topic,
                                                        Bytes payload, std::optional<std::string> metadata,
                                                        std::optional<std::string> notes,
                                                        std::optional<std::int64_t> expires_at);
// Publishes: appends the message to the topic's log when an active log
// subscription or a log declaration gives it one (a declared topic's
// retention as the expiry unless the request has its own), then enqueues one
// delivery job per active fan-out subscription, in subscription order, as
// one batch; with an idempotency key a delivery whose key a live job holds
// yields that job. The jobs as stored, none without fan-out subscriptions.
// A failed enqueue leaves the appended message in place.
Result<std::vector<Job>> storage_publish(const StorageBackend& backend, const PublishRequest& request);

Result<std::vector<TopicMessageRecord>> storage_read_topic_messages(const StorageBackend& backend,
                                                                    const std::string& topic,
                                                                    const std::string& subscription_name,
                                                                    std::int64_t limit);
Result<bool> storage_ack_topic_cursor(const StorageBackend& backend, const std::string& topic,
                                      const std::string& subscription_name, const std::string& cursor);
// Leases up to `limit` available messages until `now` + `visibility_ms`;
// two leasers of one subscription never both receive a message.
Result<std::vector<TopicMessageRecord>> storage_lease_topic_messages(const StorageBackend& backend,
                                                                     const std::string& topic,
                                                                     const std::string& subscription_name,
                                                                     std::int64_t limit, std::int64_t visibility_ms,
                                                                     std::int64_t now);
Result<bool> storage_ack_message(const StorageBackend& backend, const std::string& topic,
                                 const std::string& subscription_name, const std::string& message_id);
Result<bool> storage_nack_message(const StorageBackend& backend, const std::string& topic,
                                  const std::string& subscription_name, const std::string& message_id);

Result<std::vector<TopicLogStats>> storage_topic_log_stats(const StorageBackend& backend);
Result<std::vector<TopicBacklogStats>> storage_topic_backlog_stats(const StorageBackend& backend);
// Deletes at most `max_rows` expired or fully consumed messages with their
// deliveries, in one transaction; the number of messages deleted.
Result<std::uint64_t> storage_purge_topic_messages(const StorageBackend& backend, std::int64_t now,
                                                   std::int64_t max_rows);

// Drops the owned subscriptions, older than a minute, whose owner has no
// heartbeat within the last 30000 ms. With a worker id only the holder of
// the reaper lock sweeps (0 for anyone else); without one the election is
// skipped. The number dropped.
Result<std::uint64_t> storage_reap_ephemeral_subscriptions(const StorageBackend& backend,
                                                           const std::optional<std::string>& worker_id);

}  // namespace drovek
