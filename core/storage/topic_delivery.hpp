#pragma once
// What one publish makes: an entry in its topic's log, and a job for each
// fan-out subscription.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/job.hpp"
#include "core/storage/records.hpp"
#include "core/storage/topic_records.hpp"

namespace drovek {

// Whether one of `subscriptions` reads its topic's log: then a publish
// appends to the log, and the topic's declaration plays no part.
bool has_log_subscription(const std::vector<SubscriptionRecord>& subscriptions);

// Where the publish goes in the topic's log: there when an active log
// subscription reads it, or the topic is declared a log topic. The entry
// expires at the request's expiry, else (a declared topic without log
// subscriptions) at now plus the topic's retention, else never.
struct LogAppend {
  std::optional<std::int64_t> expires_at;
};
std::optional<LogAppend> log_append_of(const PublishRequest& request, const PublishTargets& targets);

// The subscription's queue and task; priority, retries and time-out from the
// request if given, else from the subscription, else the queue's default;
// the request's schedule, expiry, result time-to-live, namespace and
// metadata; notes naming the topic and subscription (`delivery_notes`); a
// unique key only with an idempotency key (`delivery_unique_key`).
NewJob build_delivery_job(const PublishRequest& request, const SubscriptionRecord& subscription);

// The request's notes when they are a JSON object (else an empty one) with
// the string members "topic" and "subscription" set, written compactly with
// the members of every object in byte order.
std::string delivery_notes(const std::optional<std::string>& notes, const std::string& topic,
                           const std::string& subscription_name);

// "{key}::{len(topic)}:{len(subscription)}:{topic}{subscription}": the two
// byte lengths keep pairs apart whose concatenations are equal ("ab"+"c" and
// "a"+"bc").
std::string delivery_unique_key(const std::string& idempotency_key, const std::string& topic,
                                const std::string& subscription_name);

}  // namespace drovek
