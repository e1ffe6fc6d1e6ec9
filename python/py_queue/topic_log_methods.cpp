// Consuming topic logs (by cursor or by leases) and the topic statistics.
#include "core/storage/dispatch/topics.hpp"
#include "core/time.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/topic_tuples.hpp"

namespace drovek::python {

namespace {

std::vector<bind::Ref> message_tuples(const std::vector<TopicMessageRecord>& messages) {
  std::vector<bind::Ref> out;
  out.reserve(messages.size());
  for (const TopicMessageRecord& message : messages) out.push_back(message_tuple(message));
  return out;
}

std::vector<bind::Ref> read_topic_messages(const PyQueue& queue, std::string topic, std::string subscription_name,
                                           std::int64_t limit) {
  return message_tuples(bind::unwrap_without_gil(
      [&] { return storage_read_topic_messages(queue.backend, topic, subscription_name, limit); }));
}

bool ack_topic_cursor(const PyQueue& queue, std::string topic, std::string subscription_name, std::string cursor) {
  return bind::unwrap_without_gil(
      [&] { return storage_ack_topic_cursor(queue.backend, topic, subscription_name, cursor); });
}

std::vector<bind::Ref> lease_topic_messages(const PyQueue& queue, std::string topic, std::string subscription_name,
                                            std::int64_t limit, std::int64_t visibility_ms) {
  return message_tuples(bind::unwrap_without_gil([&] {
    return storage_lease_topic_messages(queue.backend, topic, subscription_name, limit, visibility_ms, now_ms());
  }));
}

bool ack_message(const PyQueue& queue, std::string topic, std::string subscription_name, std::string message_id) {
  return bind::unwrap_without_gil(
      [&] { return storage_ack_message(queue.backend, topic, subscription_name, message_id); });
}

bool nack_message(const PyQueue& queue, std::string topic, std::string subscription_name, std::string message_id) {
  return bind::unwrap_without_gil(
      [&] { return storage_nack_message(queue.backend, topic, subscription_name, message_id); });
}

std::vector<bind::Ref> topic_log_stats(const PyQueue& queue) {
  const auto all = bind::unwrap_without_gil([&] { return storage_topic_log_stats(queue.backend); });
  std::vector<bind::Ref> out;
  out.reserve(all.size());
  for (const TopicLogStats& s : all) {
    out.push_back(tuple_of(s.topic, s.subscription_name, s.cursor, s.lag, s.oldest_unacked_age_ms));
  }
  return out;
}

std::vector<bind::Ref> topic_backlog_stats(const PyQueue& queue) {
  const auto all = bind::unwrap_without_gil([&] { return storage_topic_backlog_stats(queue.backend); });
  std::vector<bind::Ref> out;
  out.reserve(all.size());
  for (const TopicBacklogStats& s : all) {
    out.push_back(tuple_of(s.topic, s.subscription_name, s.task_name, s.queue, s.active, s.durable, s.pending,
                           s.running, s.dead, s.oldest_pending_age_ms));
  }
  return out;
}

}  // namespace

void add_topic_log_methods(QueueClass& queue_class) {
  queue_class
      .method<&read_topic_messages>(
          "read_topic_messages($self, topic, subscription_name, limit)\n--\n\n"
          "Read up to limit messages after a log subscription's cursor, oldest first, as (id, payload, metadata, "
          "notes, created_at). The cursor does not move.")
      .method<&ack_topic_cursor>(
          "ack_topic_cursor($self, topic, subscription_name, cursor)\n--\n\n"
          "Move a log subscription's cursor forward to a message id; False when it did not advance.")
      .method<&lease_topic_messages>(
          "lease_topic_messages($self, topic, subscription_name, limit, visibility_ms)\n--\n\n"
          "Lease up to limit available messages for visibility_ms milliseconds, as (id, payload, metadata, notes, "
          "created_at). A message not acknowledged in time is leased again.")
      .method<&ack_message>(
          "ack_message($self, topic, subscription_name, message_id)\n--\n\n"
          "Acknowledge a leased message, which is never delivered again; False when there was nothing to "
          "acknowledge.")
      .method<&nack_message>(
          "nack_message($self, topic, subscription_name, message_id)\n--\n\n"
          "Release a leased message for the next lease at once; False when there was nothing to release.")
      .method<&topic_log_stats>(
          "topic_log_stats($self)\n--\n\n"
          "Per log subscription: (topic, subscription, cursor, lag, oldest_unacked_age_ms).")
      .method<&topic_backlog_stats>(
          "topic_backlog_stats($self)\n--\n\n"
          "Per subscription: (topic, subscription, task_name, queue, active, durable, pending, running, dead, "
          "oldest_pending_age_ms).");
}

}  // namespace drovek::python
