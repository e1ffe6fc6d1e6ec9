#pragma once
// What the topic operations take and return beyond the records shared with
// the other tables (subscriptions, messages and declared topics live in
// records.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/job.hpp"
#include "core/storage/records.hpp"

namespace drovek {

// One publish, as the queue hands it to storage: the caller's explicit
// settings (absent when not given) next to the queue's defaults, which a
// delivery falls back to after its subscription's own settings.
struct PublishRequest {
  std::string topic;
  Bytes payload;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> namespace_;
  std::optional<std::int32_t> priority;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::int32_t default_priority = 0;
  std::int32_t default_max_retries = 0;
  std::int64_t default_timeout_ms = 0;
};

// Whom a publish reaches: the topic's active subscriptions, oldest first
// (then by name), and its declaration, which is read only when none of them
// is a log subscription.
struct PublishTargets {
  std::vector<SubscriptionRecord> subscriptions;
  std::optional<TopicRecord> declared;
};

// How far one log subscription's cursor trails its topic.
struct TopicLogStats {
  std::string topic;
  std::string subscription_name;
  std::optional<std::string> cursor;
  std::int64_t lag = 0;
  // Age of the oldest message after the cursor, never below 0; absent when
  // there is none.
  std::optional<std::int64_t> oldest_unacked_age_ms;

  bool operator==(const TopicLogStats&) const = default;
};

// The delivery jobs of one subscription, live and dead.
struct TopicBacklogStats {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = true;
  bool durable = true;
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t dead = 0;
  std::optional<std::int64_t> oldest_pending_age_ms;

  bool operator==(const TopicBacklogStats&) const = default;
};

}  // namespace drovek
