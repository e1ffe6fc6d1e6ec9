/*
 * Drives topics through both ways of delivery: fan-out subscriptions receive a job per published
 * message, while log subscriptions read stored messages by cursor or by lease. Tests register
 * subscriptions, append or publish messages, then acknowledge, purge or reap, and look at the
 * result through list calls and the probe. A cursor acknowledges all messages up to a point and a
 * lease is acknowledged message by message; the purge respects both. One test sets several
 * processes against the same store, and a last suite makes a write fail during a purge.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "core/storage/dispatch/topics.hpp"
#include "support/backends.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace drovek {
namespace {

using testing::DeliveryRow;
using testing::Records;

// Task and queue are derived from the name, "mail" giving "task_mail" and "q_mail", so a test can
// find a subscription's jobs by their queue.
SubscriptionRecord subscription(std::string topic, std::string name, TopicMode mode, std::int64_t created_at = 1) {
  SubscriptionRecord sub;
  sub.topic = std::move(topic);
  sub.subscription_name = std::move(name);
  sub.task_name = "task_" + sub.subscription_name;
  sub.queue = "q_" + sub.subscription_name;
  sub.created_at = created_at;
  sub.mode = mode;
  return sub;
}

PublishRequest publish_request(std::string topic, Bytes payload) {
  PublishRequest request;
  request.topic = std::move(topic);
  request.payload = std::move(payload);
  return request;
}

std::vector<std::string> ids_of(const std::vector<TopicMessageRecord>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) out.push_back(message.id);
  return out;
}

class StorageTopics : public testing::StorageTest {
 protected:
  void subscribe(const SubscriptionRecord& sub) {
    auto done = storage_register_subscription(backend(), sub);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  // Appends `count` messages to `topic`, oldest first.
  std::vector<std::string> append(const std::string& topic, int count,
                                  std::optional<std::int64_t> expires_at = std::nullopt) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      // The payload is the loop index cut to one byte, so it repeats after 256 messages; the
      // returned ids are what tells messages apart.
      auto message = storage_append_topic_message(backend(), topic, {static_cast<std::uint8_t>(i)}, std::nullopt,
                                                  std::nullopt, expires_at);
      EXPECT_TRUE(message.ok()) << message.error().to_string();
      if (message.ok()) ids.push_back(message->id);
    }
    return ids;
  }

  std::vector<std::string> read(const std::string& topic, const std::string& sub, std::int64_t limit) {
    auto messages = storage_read_topic_messages(backend(), topic, sub, limit);
    EXPECT_TRUE(messages.ok()) << messages.error().to_string();
    return messages.ok() ? ids_of(*messages) : std::vector<std::string>{};
  }

  // The caller supplies the clock, so a test can step past the end of a lease without sleeping.
  std::vector<std::string> lease(const std::string& topic, const std::string& sub, std::int64_t limit,
                                 std::int64_t visibility_ms, std::int64_t now) {
    auto messages = storage_lease_topic_messages(backend(), topic, sub, limit, visibility_ms, now);
    EXPECT_TRUE(messages.ok()) << messages.error().to_string();
    return messages.ok() ? ids_of(*messages) : std::vector<std::string>{};
  }

  std::uint64_t purge(std::int64_t now, std::int64_t max_rows) {
    auto purged = storage_purge_topic_messages(backend(), now, max_rows);
    EXPECT_TRUE(purged.ok()) << purged.error().to_string();
    return purged.ok() ? *purged : 0;
  }

  testing::TempDir dir_;
};

TEST_P(StorageTopics, PublishAppendsToLogsAndFansOutOneJobPerSubscription) {
  // A declared log topic without subscribers keeps the message, expiring
  // after its retention.
  ASSERT_TRUE(storage_declare_topic(backend(), "audit", TopicMode::Log, 60'000).ok());
  const PublishRequest to_audit = publish_request("audit", {7});
  // Taken before the publish and again after the read, the clock brackets an expiry stamped
  // somewhere in between: at least before + 60,000 and at most the later time + 60,000.
  const std::int64_t before = now_ms();
  auto published = storage_publish(backend(), to_audit);
  ASSERT_TRUE(published.ok()) << published.error().to_string();
  // No fan-out subscription exists, so there is no job to return; the message is stored all the
  // same, and a reader that registers afterwards starts from it.
  EXPECT_TRUE(published->empty());
  subscribe(subscription("audit", "reader", TopicMode::Log));
  auto audit_log = storage_read_topic_messages(backend(), "audit", "reader", 10);
  ASSERT_TRUE(audit_log.ok());
  ASSERT_EQ(audit_log->size(), 1u);
  EXPECT_EQ((*audit_log)[0].payload, Bytes{7});
  ASSERT_TRUE((*audit_log)[0].expires_at.has_value());
  EXPECT_GE(*(*audit_log)[0].expires_at, before + 60'000);
  EXPECT_LE(*(*audit_log)[0].expires_at, now_ms() + 60'000);

  // Two fan-out subscriptions (listed by creation time, not by name) and a
  // log subscription, which gets the message without any retention.
  SubscriptionRecord mail = subscription("orders", "mail", TopicMode::Fanout, 100);
  // The mail subscription sets its own priority and so keeps 5, while ship leaves it unset and
  // takes the request's default of 1.
  mail.priority = 5;
  subscribe(subscription("orders", "archive", TopicMode::Log, 50));
  subscribe(subscription("orders", "ship", TopicMode::Fanout, 200));
  subscribe(mail);
  PublishRequest request = publish_request("orders", {1, 2});
  request.idempotency_key = "k";
  request.metadata = R"({"m":1})";
  request.notes = R"({"z":{"b":1,"a":2},"topic":"other"})";
  request.max_retries = 9;
  request.scheduled_at = 1234;
  request.default_priority = 1;
  request.default_max_retries = 2;
  request.default_timeout_ms = 3000;
  auto jobs = storage_publish(backend(), request);
  ASSERT_TRUE(jobs.ok()) << jobs.error().to_string();
  ASSERT_EQ(jobs->size(), 2u);
  struct Expected {
    std::string subscription;
    std::string unique_key;
    std::int32_t priority;
  };
  // The key is made of the idempotency key, two colons, the lengths of topic and subscription, and
  // both names: "orders" and "mail" give 6:4:ordersmail. The lengths keep apart pairs that join to
  // the same text, such as "ab" with "c" (2:1:abc) and "a" with "bc" (1:2:abc).
  const Expected expected[] = {{"mail", "k::6:4:ordersmail", 5}, {"ship", "k::6:4:ordersship", 1}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Job& job = (*jobs)[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(want.subscription);
    EXPECT_EQ(job.queue, "q_" + want.subscription);
    EXPECT_EQ(job.task_name, "task_" + want.subscription);
    EXPECT_EQ(job.payload, (Bytes{1, 2}));
    EXPECT_EQ(job.priority, want.priority);
    EXPECT_EQ(job.max_retries, 9);
    EXPECT_EQ(job.timeout_ms, 3000);
    EXPECT_EQ(job.scheduled_at, 1234);
    EXPECT_EQ(job.unique_key, want.unique_key);
    EXPECT_EQ(job.metadata, R"({"m":1})");
    // The job's notes are the request's with the origin written in: "topic" becomes "orders" in
    // place of "other", "subscription" is added, and keys come out sorted at both levels, so
    // {"b":1,"a":2} turns into {"a":2,"b":1}.
    EXPECT_EQ(job.notes, R"({"subscription":")" + want.subscription + R"(","topic":"orders","z":{"a":2,"b":1}})");
    EXPECT_EQ(probe().delivery_origin(job.id), std::make_pair(std::optional<std::string>("orders"),
                                                              std::optional<std::string>(want.subscription)));
  }
  auto orders_log = storage_read_topic_messages(backend(), "orders", "archive", 10);
  ASSERT_TRUE(orders_log.ok());
  ASSERT_EQ(orders_log->size(), 1u);
  // The log message keeps the notes as the publisher gave them, with neither the origin nor the
  // sorting applied.
  EXPECT_EQ((*orders_log)[0].notes, request.notes);
  EXPECT_FALSE((*orders_log)[0].expires_at.has_value());

  // The same key while the deliveries are pending: the same jobs.
  auto again = storage_publish(backend(), request);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].id, (*jobs)[0].id);
  EXPECT_EQ((*again)[1].id, (*jobs)[1].id);
  EXPECT_EQ(stats("q_mail").pending, 1);

  // A paused subscription gets nothing; without a key every publish makes
  // new jobs.
  ASSERT_TRUE(*storage_set_subscription_active(backend(), "orders", "ship", false));
  request.idempotency_key.reset();
  auto unkeyed = storage_publish(backend(), request);
  ASSERT_TRUE(unkeyed.ok());
  ASSERT_EQ(unkeyed->size(), 1u);
  EXPECT_NE((*unkeyed)[0].id, (*jobs)[0].id);
  EXPECT_EQ((*unkeyed)[0].queue, "q_mail");
}

TEST_P(StorageTopics, DeclaringRefusesFanOutAndNegativeRetention) {
  // Mode and retention are both unacceptable here; the error speaks of the mode, so that check
  // comes first.
  auto fanout = storage_declare_topic(backend(), "t", TopicMode::Fanout, -1);
  ASSERT_FALSE(fanout.ok());
  EXPECT_EQ(fanout.error().to_string(), "config error: only \"log\" topics are declarable, got Fanout");
  auto negative = storage_declare_topic(backend(), "t", TopicMode::Log, -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().to_string(), "config error: topic retention_ms must be non-negative");

  ASSERT_TRUE(storage_declare_topic(backend(), "t", TopicMode::Log, 1000).ok());
  const auto first = *storage_topic_mode(backend(), "t");
  // Declaring again updates the one record: the retention of 1000 is cleared by the absent value,
  // while the creation time stays that of the first declaration.
  ASSERT_TRUE(storage_declare_topic(backend(), "t", TopicMode::Log, std::nullopt).ok());
  auto topics = storage_list_declared_topics(backend());
  ASSERT_TRUE(topics.ok());
  ASSERT_EQ(topics->size(), 1u);
  EXPECT_EQ((*topics)[0].created_at, first->created_at);
  EXPECT_EQ((*topics)[0].retention_ms, std::nullopt);
  EXPECT_EQ(*storage_topic_mode(backend(), "undeclared"), std::nullopt);

  // A retention without end saturates the expiry rather than wrapping it
  // into the past.
  const std::int64_t forever = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(storage_declare_topic(backend(), "kept", TopicMode::Log, forever).ok());
  ASSERT_TRUE(storage_publish(backend(), publish_request("kept", {1})).ok());
  subscribe(subscription("kept", "reader", TopicMode::Log));
  auto kept = storage_read_topic_messages(backend(), "kept", "reader", 1);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].expires_at, forever);
}

TEST_P(StorageTopics, ReregisteringKeepsActiveStateCreationAndCursor) {
  SubscriptionRecord sub = subscription("t", "s", TopicMode::Log, 10);
  sub.priority = 5;
  subscribe(sub);
  const auto ids = append("t", 1);
  ASSERT_TRUE(*storage_ack_topic_cursor(backend(), "t", "s", ids[0]));
  // Cursor and active flag are set through their own calls; the record registered again below
  // still has its initial values for both, and these must not overwrite the stored ones.
  ASSERT_TRUE(*storage_set_subscription_active(backend(), "t", "s", false));
  sub.queue = "other";
  sub.priority.reset();
  sub.created_at = 20;
  subscribe(sub);
  auto all = storage_list_subscriptions(backend());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  const SubscriptionRecord& stored = (*all)[0];
  EXPECT_EQ(stored.queue, "other");
  EXPECT_FALSE(stored.active);
  EXPECT_EQ(stored.created_at, 10);
  EXPECT_EQ(stored.cursor, ids[0]);
  // A registration writes the whole record: an absent setting clears it.
  EXPECT_EQ(stored.priority, std::nullopt);
  // The listing by topic leaves out the paused subscription, although the full listing above still
  // returns it.
  EXPECT_TRUE(storage_list_subscriptions_by_topic(backend(), "t")->empty());
  EXPECT_TRUE(*storage_unsubscribe(backend(), "t", "s"));
  EXPECT_FALSE(*storage_unsubscribe(backend(), "t", "s"));
}

TEST_P(StorageTopics, CursorReadsAndAcknowledgementsMoveOnlyForward) {
  subscribe(subscription("t", "log", TopicMode::Log));
  subscribe(subscription("t", "fan", TopicMode::Fanout));
  const auto m = append("t", 3);
  append("elsewhere", 1);
  EXPECT_EQ(read("t", "log", 2), (std::vector<std::string>{m[0], m[1]}));
  EXPECT_EQ(read("t", "log", 2), (std::vector<std::string>{m[0], m[1]}));  // reading moves nothing
  struct Ack {
    std::string subscription;
    std::string cursor;
    bool moved;
  };
  // The order matters: once "log" stands at m[1], going back to m[0] or repeating m[1] reports no
  // movement. A fan-out or unknown subscription has no cursor to move, which is reported as false
  // and not as an error.
  const Ack acks[] = {
      {"log", m[1], true}, {"log", m[0], false}, {"log", m[1], false}, {"fan", m[2], false}, {"nobody", m[2], false},
  };
  for (const Ack& ack : acks) {
    SCOPED_TRACE(ack.subscription + " to " + ack.cursor);
    auto moved = storage_ack_topic_cursor(backend(), "t", ack.subscription, ack.cursor);
    ASSERT_TRUE(moved.ok()) << moved.error().to_string();
    EXPECT_EQ(*moved, ack.moved);
  }
  EXPECT_EQ(read("t", "log", 10), (std::vector<std::string>{m[2]}));
  EXPECT_TRUE(read("t", "log", 0).empty());
  EXPECT_TRUE(read("t", "fan", 10).empty());
  EXPECT_TRUE(read("t", "nobody", 10).empty());

  auto lag = storage_topic_log_stats(backend());
  ASSERT_TRUE(lag.ok());
  // There is one row because the fan-out subscription has no log position and is left out. The lag
  // of 1 is the single message after the cursor, m[2].
  ASSERT_EQ(lag->size(), 1u);
  EXPECT_EQ((*lag)[0].cursor, m[1]);
  EXPECT_EQ((*lag)[0].lag, 1);
  EXPECT_TRUE((*lag)[0].oldest_unacked_age_ms.has_value());
  ASSERT_TRUE(*storage_ack_topic_cursor(backend(), "t", "log", m[2]));
  lag = storage_topic_log_stats(backend());
  EXPECT_EQ((*lag)[0].lag, 0);
  EXPECT_EQ((*lag)[0].oldest_unacked_age_ms, std::nullopt);
}

TEST_P(StorageTopics, LeaseNackLeaseAgainThenAcknowledge) {
  subscribe(subscription("t", "w", TopicMode::Log));
  subscribe(subscription("t", "other", TopicMode::Log));
  const auto m = append("t", 3);
  // The clock is fixed, so lease ends are known numbers: a lease of 30,000 taken now ends at
  // 1,030,000.
  const std::int64_t now = 1'000'000;
  EXPECT_EQ(lease("t", "w", 2, 30'000, now), (std::vector<std::string>{m[0], m[1]}));
  EXPECT_EQ(lease("t", "w", 2, 30'000, now), (std::vector<std::string>{m[2]}));
  EXPECT_TRUE(lease("t", "w", 2, 30'000, now).empty());
  EXPECT_FALSE(*storage_ack_message(backend(), "t", "other", m[0]));  // never leased by it
  EXPECT_TRUE(*storage_nack_message(backend(), "t", "w", m[0]));
  // The nack frees m[0] at once, long before its lease would end; m[1] and m[2] are still held, so
  // a limit of five yields one message.
  EXPECT_EQ(lease("t", "w", 5, 30'000, now + 1), (std::vector<std::string>{m[0]}));
  EXPECT_TRUE(*storage_ack_message(backend(), "t", "w", m[0]));
  EXPECT_FALSE(*storage_ack_message(backend(), "t", "w", m[0]));
  EXPECT_FALSE(*storage_nack_message(backend(), "t", "w", m[0]));
  // Another subscription leases on its own.
  EXPECT_EQ(lease("t", "other", 1, 30'000, now), (std::vector<std::string>{m[0]}));
  auto rows = probe().topic_deliveries("t");
  // Rows come grouped by subscription: the single one of "other" first, then the three of "w"
  // starting with m[0]. The indexes below depend on this order.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].subscription_name, "other");
  EXPECT_EQ(rows[1].message_id, m[0]);
  EXPECT_TRUE(rows[1].acked);
  EXPECT_FALSE(rows[2].acked);
  // Redis keeps a delivery's lease end or its acknowledgement, which
  // replaces it, and counts no attempts.
  if (!on_redis()) {
    // The nack did not reset the count: m[0] was leased twice. The second lease was taken at now +
    // 1, so it ends at 1,030,001.
    EXPECT_EQ(rows[1].attempts, 2);
    EXPECT_EQ(rows[1].lease_expires_at, now + 1 + 30'000);
    EXPECT_EQ(rows[2].attempts, 1);
  }

  // Once the leases run out the unacknowledged messages come back; a lease
  // that never ends saturates.
  EXPECT_EQ(lease("t", "w", 5, std::numeric_limits<std::int64_t>::max(), now + 30'000),
            (std::vector<std::string>{m[1], m[2]}));
  // The lease just taken came at 1,030,000, the very millisecond at which those of m[1] and m[2]
  // ended, so a lease is over at its end time and not one later. m[0] is acknowledged and stays
  // away.
  rows = probe().topic_deliveries("t");
  if (!on_redis()) {
    EXPECT_EQ(rows[2].attempts, 2);
  }
  EXPECT_EQ(rows[2].lease_expires_at, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(lease("t", "w", 0, 30'000, now + 60'000).empty());
  EXPECT_TRUE(lease("t", "nobody", 5, 30'000, now).empty());
}

TEST_P(StorageTopics, PurgeDeletesExpiredAndFullyConsumedMessagesWithTheirDeliveries) {
  const std::int64_t now = now_ms();
  struct Case {
    std::string name;
    // Arranges the store; returns the message ids the purge must delete.
    std::int64_t max_rows;
    // This is a function and not a list of ids because the ids exist only after the loop has
    // opened a fresh store for the case and the messages have been appended.
    std::function<std::vector<std::string>()> arrange;
  };
  const Case cases[] = {
      {"expired only", 10'000,
       [&] {
         auto expired = append("a", 2, now - 1);
         append("a", 1, now + 60'000);
         append("a", 1);
         // Redis purges only what a log subscription reads: a topic without
         // one keeps its messages for the first that registers.
         return on_redis() ? std::vector<std::string>{} : expired;
       }},
      {"expired under a log subscription", 10'000,
       [&] {
         subscribe(subscription("a", "s", TopicMode::Log));
         auto expired = append("a", 2, now - 1);
         append("a", 1);
         return expired;
       }},
      {"up to the smallest cursor", 10'000,
       [&] {
         subscribe(subscription("a", "s1", TopicMode::Log));
         subscribe(subscription("a", "s2", TopicMode::Log));
         const auto m = append("a", 5);
         // s1 has read to m[4] but s2 just to m[1], so the floor is m[1], and the messages up to
         // and including it go.
         EXPECT_TRUE(*storage_ack_topic_cursor(backend(), "a", "s1", m[4]));
         EXPECT_TRUE(*storage_ack_topic_cursor(backend(), "a", "s2", m[1]));
         return std::vector<std::string>{m[0], m[1]};
       }},
      {"read past by its reader and leased by it", 10'000,
       [&] {
         subscribe(subscription("a", "s", TopicMode::Log));
         const auto m = append("a", 2);
         EXPECT_EQ(lease("a", "s", 2, 60'000, now).size(), 2u);
         // The cursor is enough to release m[0], although its lease was not acknowledged; m[1]
         // lies past the cursor and is leased without acknowledgement, so it stays.
         EXPECT_TRUE(*storage_ack_topic_cursor(backend(), "a", "s", m[0]));
         return std::vector<std::string>{m[0]};
       }},
      {"a subscription without a cursor keeps its topic", 10'000,
       [&] {
         subscribe(subscription("a", "s1", TopicMode::Log));
         subscribe(subscription("a", "s2", TopicMode::Log));
         const auto m = append("a", 2);
         // s1 is done with both messages, but s2 has no cursor and may still read them from the
         // start.
         EXPECT_TRUE(*storage_ack_topic_cursor(backend(), "a", "s1", m[1]));
         return std::vector<std::string>{};
       }},
      {"acknowledged by every leasing subscription", 10'000,
       [&] {
         subscribe(subscription("a", "w", TopicMode::Log));
         const auto m = append("a", 2);
         EXPECT_EQ(lease("a", "w", 2, 60'000, now).size(), 2u);
         // No cursor is set here; the acknowledgement of the one leasing subscription is what lets
         // m[0] go, while m[1] is leased and unacknowledged.
         EXPECT_TRUE(*storage_ack_message(backend(), "a", "w", m[0]));
         return std::vector<std::string>{m[0]};
       }},
      {"a log subscription that never leased keeps its topic", 10'000,
       [&] {
         subscribe(subscription("a", "w", TopicMode::Log));
         subscribe(subscription("a", "idle", TopicMode::Log));
         const auto m = append("a", 1);
         EXPECT_EQ(lease("a", "w", 1, 60'000, now).size(), 1u);
         // The subscription w is finished with the message, but idle has neither a cursor nor a
         // delivery, so it still counts as a reader that has not seen it.
         EXPECT_TRUE(*storage_ack_message(backend(), "a", "w", m[0]));
         return std::vector<std::string>{};
       }},
      {"an expired message below the floor counts once", 10'000,
       [&] {
         subscribe(subscription("a", "s", TopicMode::Log));
         const auto m = append("a", 2, now - 1);
         // Both messages are expired and also behind the cursor. The purge must report 2, not 4,
         // as the count is compared with the ids returned here.
         EXPECT_TRUE(*storage_ack_topic_cursor(backend(), "a", "s", m[1]));
         return m;
       }},
      {"no budget deletes nothing", 0,
       [&] {
         append("a", 2, now - 1);
         return std::vector<std::string>{};
       }},
      {"the budget bounds one sweep",
 2,
       [&] {
         subscribe(subscription("a", "s", TopicMode::Log));
         append("a", 3, now - 1);
         // The case leaves open which two of the three go, so no ids are named; the loop checks it
         // by counts.
         return std::vector<std::string>{};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new store, since the cases reuse the topic "a" and leftovers would change
    // what the purge may delete.
    open_fresh_store();
    const auto doomed = c.arrange();
    const auto before = probe().ids(Records::TopicMessages);
    const auto deleted = purge(now, c.max_rows);
    const auto after = probe().ids(Records::TopicMessages);
    if (c.max_rows == 2) {
      EXPECT_EQ(deleted, 2u);
      EXPECT_EQ(after.size(), 1u);
      continue;
    }
    EXPECT_EQ(deleted, doomed.size());
    std::set<std::string> expected(before.begin(), before.end());
    for (const auto& id : doomed) expected.erase(id);
    EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), expected);
    // No delivery outlives its message.
    for (const DeliveryRow& row : probe().topic_deliveries("a")) EXPECT_TRUE(expected.contains(row.message_id));
  }
}

TEST_P(StorageTopics, ReapDropsOldSubscriptionsOfGoneOwners) {
  const std::int64_t now = now_ms();
  // The heartbeat is what makes "alive" a known worker; "gone" sends none and so counts as an
  // owner that no longer exists.
  ASSERT_TRUE(storage_worker_heartbeat(backend(), "alive", std::nullopt).ok());
  struct Sub {
    std::string name;
    std::optional<std::string> owner;
    std::int64_t age_ms;
    bool durable;
    bool reaped;
  };
  // Reaping needs an owner that is gone and a sufficient age: 61,000 ms is enough and 30,000 is
  // not. The durable flag does not save an owned subscription, as gone_durable shows; having no
  // owner does.
  const Sub subs[] = {
      {"gone_old", "gone", 61'000, false, true},  {"gone_durable", "gone", 61'000, true, true},
      {"gone_young", "gone", 30'000, false, false}, {"alive_old", "alive", 61'000, false, false},
      {"unowned", std::nullopt, 61'000, true, false},
      // Registered by the gone worker, then again without an owner: the
      // caller made it durable and its own, and the old owner's reap must
      // not take it.
      {"made_durable", "gone", 61'000, false, false},
  };
  for (const Sub& s : subs) {
    SubscriptionRecord sub = subscription("t", s.name, TopicMode::Fanout, now - s.age_ms);
    sub.owner_worker_id = s.owner;
    sub.durable = s.durable;
    subscribe(sub);
  }
  SubscriptionRecord made_durable = subscription("t", "made_durable", TopicMode::Fanout, now - 61'000);
  made_durable.durable = true;
  // This registration has no owner, which clears the earlier one. It replaces a stored record, so
  // the six subscriptions stay six.
  subscribe(made_durable);
  // Another worker holds the reaper lock: this one sweeps nothing.
  ASSERT_TRUE(*storage_acquire_lock(backend(), "drovek:reaper", "leader", 60'000));
  // Lacking the lock is not an error: the call succeeds and reports zero.
  auto refused = storage_reap_ephemeral_subscriptions(backend(), std::string("follower"));
  ASSERT_TRUE(refused.ok()) << refused.error().to_string();
  EXPECT_EQ(*refused, 0u);
  EXPECT_EQ(storage_list_subscriptions(backend())->size(), 6u);

  auto reaped = storage_reap_ephemeral_subscriptions(backend(), std::string("leader"));
  ASSERT_TRUE(reaped.ok()) << reaped.error().to_string();
  EXPECT_EQ(*reaped, 2u);
  const auto remaining = storage_list_subscriptions(backend());
  ASSERT_TRUE(remaining.ok());
  std::set<std::string> left;
  for (const auto& sub : *remaining) left.insert(sub.subscription_name);
  for (const Sub& s : subs) EXPECT_EQ(left.contains(s.name), !s.reaped) << s.name;
  EXPECT_EQ(*storage_reap_ephemeral_subscriptions(backend(), std::nullopt), 0u);
}

TEST_P(StorageTopics, BacklogCountsTheDeliveryJobsOfEachSubscription) {
  subscribe(subscription("t", "a", TopicMode::Fanout));
  subscribe(subscription("t", "b", TopicMode::Fanout));
  subscribe(subscription("t", "log", TopicMode::Log));
  // No idempotency key is set, so the three publishes make three separate jobs for each fan-out
  // subscription.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(storage_publish(backend(), publish_request("t", {1})).ok());
  // One of the three jobs in q_a starts running, which leaves two pending there and does not touch
  // those of "b".
  claim("q_a");
  auto backlog = storage_topic_backlog_stats(backend());
  ASSERT_TRUE(backlog.ok()) << backlog.error().to_string();
  ASSERT_EQ(backlog->size(), 3u);
  std::map<std::string, TopicBacklogStats> by_name;
  for (const auto& stats : *backlog) by_name[stats.subscription_name] = stats;
  EXPECT_EQ(by_name["a"].pending, 2);
  EXPECT_EQ(by_name["a"].running, 1);
  EXPECT_EQ(by_name["b"].pending, 3);
  EXPECT_TRUE(by_name["b"].oldest_pending_age_ms.has_value());
  EXPECT_EQ(by_name["log"].pending, 0);
  EXPECT_EQ(by_name["log"].oldest_pending_age_ms, std::nullopt);
}

TEST_P(StorageTopics, FourProcessesLeasingOneSubscriptionAcknowledgeEachMessageOnce) {
  subscribe(subscription("t", "w", TopicMode::Log));
  const auto ids = append("t", 2000);
  auto lines = testing::race_in_processes(dir_, 4, [&](int, std::ofstream& out) {
    // Each process opens its own connection, so the contest is settled in the store and not by
    // anything the processes share in memory.
    auto backend = test_store().connect_again(2);
    if (!backend.ok()) return false;
    // An empty lease may only mean that the others hold what is left for
    // now; the leases outlast the test, so two empty ones in a row end it.
    for (int empty = 0; empty < 2;) {
      // Up to seven messages are held for 600,000 ms, ten minutes, so that no lease lapses during
      // the test and hands a message to a second process.
      auto leased = storage_lease_topic_messages(*backend, "t", "w", 7, 600'000, now_ms());
      if (!leased.ok()) {
        out << "error " << leased.error().to_string() << '\n';
        return false;
      }
      if (leased->empty()) {
        ++empty;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      empty = 0;
      for (const TopicMessageRecord& message : *leased) {
        auto acked = storage_ack_message(*backend, "t", "w", message.id);
        if (!acked.ok() || !*acked) return false;
        // Written after the acknowledgement succeeded, so a line stands for a message this process
        // itself completed.
        out << message.id << '\n';
      }
    }
    return true;
  });
  // A multiset keeps repeats, so a message acknowledged by two processes would appear twice and
  // fail the comparison, which a set would hide.
  std::multiset<std::string> acked;
  for (const auto& process : lines) acked.insert(process.begin(), process.end());
  EXPECT_EQ(acked, std::multiset<std::string>(ids.begin(), ids.end()));
  for (const DeliveryRow& row : probe().topic_deliveries("t")) {
    EXPECT_TRUE(row.acked);
    if (!on_redis()) {
      EXPECT_EQ(row.attempts, 1);
    }
  }
}

DROVEK_STORAGE_SUITE(StorageTopics);

// What a purge whose write is refused leaves, on the SQL stores, which can
// refuse one.
class StorageTopicsUndo : public StorageTopics {};

TEST_P(StorageTopicsUndo, APurgeWhoseDeliveryDeleteFailsDeletesNoMessage) {
  subscribe(subscription("a", "w", TopicMode::Log));
  const std::int64_t now = now_ms();
  const auto m = append("a", 1, now - 1);
  // The lease creates the delivery row that the purge has to remove along with the message.
  ASSERT_EQ(lease("a", "w", 1, 60'000, now - 1), m);
  {
    // A budget the expired message fills, so the failing delete is the
    // first statement that touches the deliveries.
    testing::Fault fault = refusals().refuse_writing(Records::TopicDeliveries);
    // The fault lasts to the end of this block, so the purge fails here and can run normally
    // afterwards.
    auto purged = storage_purge_topic_messages(backend(), now, 1);
    EXPECT_FALSE(purged.ok());
  }
  EXPECT_EQ(probe().ids(Records::TopicMessages), m);
  EXPECT_EQ(purge(now, 1), 1u);
  EXPECT_TRUE(probe().ids(Records::TopicMessages).empty());
  EXPECT_TRUE(probe().topic_deliveries("a").empty());
}

DROVEK_SQL_ONLY_STORAGE_SUITE(StorageTopicsUndo);

}  // namespace
}  // namespace drovek
