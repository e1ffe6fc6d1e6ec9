/*
 * Works out what one publish should store, without touching a database itself: whether the topic's
 * log gets an entry, and the job for a given subscription. Its input is the request and records
 * the caller has already read, plus the clock when an expiry comes from retention.
 */
#include "core/storage/topic_delivery.hpp"

#include <algorithm>

#include "core/json/document.hpp"
#include "core/time.hpp"

namespace drovek {

bool has_log_subscription(const std::vector<SubscriptionRecord>& subscriptions) {
  return std::any_of(subscriptions.begin(), subscriptions.end(),
                     [](const SubscriptionRecord& sub) { return sub.mode == TopicMode::Log; });
}

std::optional<LogAppend> log_append_of(const PublishRequest& request, const PublishTargets& targets) {
  // This test comes first because the declaration is read only when no log subscription exists;
  // retention therefore plays no part here.
  if (has_log_subscription(targets.subscriptions)) return LogAppend{request.expires_at};
  const auto& declared = targets.declared;
  if (!declared || declared->mode != TopicMode::Log) return std::nullopt;
  if (request.expires_at || !declared->retention_ms) return LogAppend{request.expires_at};
  // The saturating sum turns a huge retention into INT64_MAX instead of an instant in the past.
  return LogAppend{sat_add(now_ms(), *declared->retention_ms)};
}

std::string delivery_notes(const std::optional<std::string>& notes, const std::string& topic,
                           const std::string& subscription_name) {
  nlohmann::json object = nlohmann::json::object();
  if (notes) {
    auto parsed = json::parse_document(*notes);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
  }
  // Set after the caller's notes are taken over, so members of the same names there are
  // overwritten.
  object["topic"] = topic;
  object["subscription"] = subscription_name;
  // nlohmann's objects keep their members ordered by name, so the dump is
  // already in byte order at every level.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string delivery_unique_key(const std::string& idempotency_key, const std::string& topic,
                                const std::string& subscription_name) {
  // With key "k", topic "ab" and subscription "c" give "k::2:1:abc", while "a" and "bc" give
  // "k::1:2:abc".
  return idempotency_key + "::" + std::to_string(topic.size()) + ":" + std::to_string(subscription_name.size()) +
         ":" + topic + subscription_name;
}

NewJob build_delivery_job(const PublishRequest& request, const SubscriptionRecord& subscription) {
  NewJob job;
  job.queue = subscription.queue;
  job.task_name = subscription.task_name;
  job.payload = request.payload;
  // Only an absent setting falls through: a request priority of 0 still beats a subscription's 5.
  job.priority = request.priority.value_or(subscription.priority.value_or(request.default_priority));
  job.max_retries = request.max_retries.value_or(subscription.max_retries.value_or(request.default_max_retries));
  job.timeout_ms = request.timeout_ms.value_or(subscription.timeout_ms.value_or(request.default_timeout_ms));
  job.scheduled_at = request.scheduled_at;
  job.expires_at = request.expires_at;
  job.result_ttl_ms = request.result_ttl_ms;
  job.namespace_ = request.namespace_;
  job.metadata = request.metadata;
  // The subscription's name is part of the key, so deliveries of one publish to different
  // subscriptions do not collide.
  if (request.idempotency_key) {
    job.unique_key = delivery_unique_key(*request.idempotency_key, request.topic, subscription.subscription_name);
  }
  job.notes = delivery_notes(request.notes, request.topic, subscription.subscription_name);
  return job;
}

}  // namespace drovek
