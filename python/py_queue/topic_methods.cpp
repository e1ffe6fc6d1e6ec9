// Topics, their declarations and subscriptions, and publishing.
#include <cmath>

#include "core/storage/dispatch/topics.hpp"
#include "core/time.hpp"
#include "python/bind/gil.hpp"
#include "python/py_job.hpp"
#include "python/py_queue/durations.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/topic_tuples.hpp"

namespace drovek::python {

namespace {

// now + seconds for `delay_seconds` and `expires`: a bad or overflowing
// value is refused, never clamped, so a delivery is never due early.
std::int64_t instant_after(std::int64_t now, double seconds, const char* argument) {
  if (!std::isfinite(seconds) || seconds < 0) {
    bind::raise_value_error(fmt::format("{} must be a finite non-negative number", argument));
  }
  std::int64_t instant = 0;
  if (__builtin_add_overflow(now, saturating_float_seconds_to_ms(seconds), &instant)) {
    bind::raise_value_error(fmt::format("{} too large, would overflow", argument));
  }
  return instant;
}

std::int64_t checked_ms(std::int64_t seconds, const char* argument) {
  const std::optional<std::int64_t> ms = checked_seconds_to_ms(seconds);
  if (!ms) bind::raise_value_error(fmt::format("{} too large, would overflow", argument));
  return *ms;
}

// Exactly "fanout" or "log"; case matters.
TopicMode parse_topic_mode(const std::string& mode) {
  if (mode == "fanout") return TopicMode::Fanout;
  if (mode == "log") return TopicMode::Log;
  bind::raise_value_error(fmt::format("unknown subscription mode '{}' (expected 'fanout' or 'log')", mode));
}

bind::Ref publish(const PyQueue& queue, std::string topic, bind::CallBytes payload,
                  std::optional<std::string> idempotency_key, std::optional<std::string> metadata,
                  std::optional<std::string> notes,
                  std::optional<std::int32_t> priority, std::optional<double> delay_seconds,
                  std::optional<std::int32_t> max_retries, std::optional<std::int64_t> timeout,
                  std::optional<double> expires, std::optional<std::int64_t> result_ttl) {
  const std::int64_t now = now_ms();
  PublishRequest request;
  request.scheduled_at = delay_seconds ? instant_after(now, *delay_seconds, "delay_seconds") : now;
  if (expires) request.expires_at = instant_after(now, *expires, "expires");
  if (result_ttl) request.result_ttl_ms = checked_ms(*result_ttl, "result_ttl");
  if (timeout) request.timeout_ms = checked_ms(*timeout, "timeout");
  request.topic = std::move(topic);
  request.payload = std::move(payload.bytes);
  request.idempotency_key = std::move(idempotency_key);
  request.metadata = std::move(metadata);
  request.notes = std::move(notes);
  request.priority = priority;
  request.max_retries = max_retries;
  request.namespace_ = queue.namespace_;
  request.default_timeout_ms = sat_mul(queue.default_timeout, 1000);
  request.default_priority = queue.default_priority;
  request.default_max_retries = queue.default_retry;
  std::vector<Job> jobs = bind::unwrap_without_gil([&] { return storage_publish(queue.backend, request); });
  if (!jobs.empty()) queue.worker_wakeups->wake();
  return py_job_list(std::move(jobs));
}

void declare_topic(const PyQueue& queue, std::string name, std::string mode, std::optional<std::int64_t> retention_ms) {
  const TopicMode parsed = parse_topic_mode(mode);
  bind::unwrap_without_gil([&] { return storage_declare_topic(queue.backend, name, parsed, retention_ms); });
}

std::vector<bind::Ref> list_declared_topics(const PyQueue& queue) {
  const auto topics = bind::unwrap_without_gil([&] { return storage_list_declared_topics(queue.backend); });
  std::vector<bind::Ref> out;
  out.reserve(topics.size());
  for (const TopicRecord& topic : topics) {
    out.push_back(tuple_of(topic.name, std::string(topic_mode_text(topic.mode)), topic.retention_ms, topic.created_at));
  }
  return out;
}

void register_subscription(const PyQueue& queue, std::string topic, std::string subscription_name,
                           std::string task_name, bind::QueueName queue_name, bool durable,
                           std::optional<std::string> owner_worker_id, std::optional<std::int32_t> priority,
                           std::optional<std::int32_t> max_retries, std::optional<std::int64_t> timeout_ms,
                           std::string mode) {
  if (!durable && !owner_worker_id) {
    bind::raise_value_error("an ephemeral subscription (durable=false) requires owner_worker_id");
  }
  SubscriptionRecord sub;
  sub.created_at = now_ms();
  sub.mode = parse_topic_mode(mode);
  sub.topic = std::move(topic);
  sub.subscription_name = std::move(subscription_name);
  sub.task_name = std::move(task_name);
  sub.queue = std::move(queue_name.text);
  sub.active = true;
  sub.durable = durable;
  sub.owner_worker_id = std::move(owner_worker_id);
  sub.priority = priority;
  sub.max_retries = max_retries;
  sub.timeout_ms = timeout_ms;
  bind::unwrap_without_gil([&] { return storage_register_subscription(queue.backend, sub); });
}

bool unsubscribe(const PyQueue& queue, std::string topic, std::string subscription_name) {
  return bind::unwrap_without_gil([&] { return storage_unsubscribe(queue.backend, topic, subscription_name); });
}

bool set_subscription_active(const PyQueue& queue, std::string topic, std::string subscription_name, bool active) {
  return bind::unwrap_without_gil(
      [&] { return storage_set_subscription_active(queue.backend, topic, subscription_name, active); });
}

std::vector<bind::Ref> list_subscriptions(const PyQueue& queue, std::optional<std::string> topic) {
  const auto subs = bind::unwrap_without_gil([&] {
    return topic ? storage_list_subscriptions_by_topic(queue.backend, *topic)
                 : storage_list_subscriptions(queue.backend);
  });
  std::vector<bind::Ref> out;
  out.reserve(subs.size());
  for (const SubscriptionRecord& sub : subs) {
    out.push_back(tuple_of(sub.topic, sub.subscription_name, sub.task_name, sub.queue, sub.active, sub.durable));
  }
  return out;
}

std::uint64_t reap_ephemeral_subscriptions(const PyQueue& queue, std::optional<std::string> worker_id) {
  return bind::unwrap_without_gil([&] { return storage_reap_ephemeral_subscriptions(queue.backend, worker_id); });
}

}  // namespace

void add_topic_methods(QueueClass& queue_class) {
  queue_class
      .method<&publish>(
          "publish($self, topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, "
          "delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)\n--\n\n"
          "Publish a payload to a topic: appended to the topic's log when it has one, and one job per active "
          "fan-out subscription. Returns those jobs.\n\n"
          "``payload`` is the call of the subscriptions' tasks, serialized, as bytes or another bytes-like "
          "object, since each delivery job takes it as its payload; anything else (a tuple of arguments, a "
          "list, a str) is refused with TypeError.")
      .method<&declare_topic>(
          "declare_topic($self, name, mode, retention_ms=None)\n--\n\n"
          "Declare a log topic, which keeps its messages even without subscribers.")
      .method<&list_declared_topics>(
          "list_declared_topics($self)\n--\n\n"
          "List the declared topics as (name, mode, retention_ms, created_at).")
      .method<&register_subscription>(
          "register_subscription($self, topic, subscription_name, task_name, queue=\"default\", durable=True, "
          "owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, mode=\"fanout\")\n--\n\n"
          "Register a subscription of a topic, or update a registered one.")
      .method<&unsubscribe>(
          "unsubscribe($self, topic, subscription_name)\n--\n\n"
          "Remove a subscription; False when none matched.")
      .method<&set_subscription_active>(
          "set_subscription_active($self, topic, subscription_name, active)\n--\n\n"
          "Pause (False) or resume (True) a subscription; False when none matched.")
      .method<&list_subscriptions>(
          "list_subscriptions($self, topic=None)\n--\n\n"
          "List subscriptions as (topic, subscription_name, task_name, queue, active, durable): every one, or the "
          "active ones of a topic.")
      .method<&reap_ephemeral_subscriptions>(
          "reap_ephemeral_subscriptions($self, worker_id=None)\n--\n\n"
          "Remove the subscriptions of workers that are gone; with a worker id only while it holds the reaper "
          "lock. Returns the number removed.");
}

}  // namespace drovek::python
