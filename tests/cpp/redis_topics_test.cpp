// Topics on Redis beyond the conformance cases: the stored records and
// their readings, stream ids compared as numbers, the owner sets a
// registration keeps, the stream entry as written, lease ends as stored, and
// concurrent writers of one subscription record.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/storage/redis/subscriptions.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/storage/redis/topic_keys.hpp"
#include "core/storage/redis/topic_log.hpp"
#include "core/storage/redis/topic_retention.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;

// A log subscription of topic "t" with a fixed creation time, so that its encoded text is known in
// full. The cursor is left unset: tests that need one acknowledge it after registering, or set it
// on the record as the codec test does.
SubscriptionRecord log_subscription(std::string name, std::optional<std::string> owner = std::nullopt) {
  SubscriptionRecord s;
  s.topic = "t";
  s.subscription_name = std::move(name);
  s.task_name = "task";
  s.queue = "q";
  s.owner_worker_id = std::move(owner);
  s.created_at = 5;
  s.mode = TopicMode::Log;
  return s;
}

// SMEMBERS replies in no set order, hence the sort. A missing set reads as empty, which is how the
// tests see that an owner has lost its last subscription.
std::vector<std::string> set_members(const RedisBackend& backend, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& member : redis_raw(backend, {"SMEMBERS", key}).elements) out.push_back(member.text);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RedisTopics, RecordsReadBothFormsAndFailByName) {
  SubscriptionRecord s = log_subscription("s", "w1");
  s.priority = 3;
  s.cursor = "7-1";
  // The stored text is checked to the letter: the field order is fixed, and an absent value is
  // written as null instead of being left out.
  const std::string text = redis::encode_sub_entry(s);
  EXPECT_EQ(text,
            R"({"topic":"t","subscription_name":"s","task_name":"task","queue":"q","active":true,"durable":true,)"
            R"("owner_worker_id":"w1","created_at":5,"priority":3,"max_retries":null,"timeout_ms":null,)"
            R"("mode":"log","cursor":"7-1"})");
  EXPECT_EQ(*redis::decode_sub_entry(text), s);
  // The array form may stop after created_at; what is left out reads as
  // absent and fan-out.
  auto short_form = redis::decode_sub_entry(R"(["t","s","task","q",false,true,null,9])");
  ASSERT_TRUE(short_form.ok()) << short_form.error().to_string();
  EXPECT_FALSE(short_form->active);
  EXPECT_EQ(short_form->mode, TopicMode::Fanout);
  EXPECT_EQ(short_form->cursor, std::nullopt);

  // The errors name the cause: an object without a required field, an array that stops too early,
  // and a field given twice. The last one is reported as a duplicate although most other fields
  // are missing as well.
  const struct {
    const char* text;
    const char* error;
  } broken[] = {
      {R"({"topic":"t","subscription_name":"s","task_name":"x","queue":"q","durable":true,"created_at":1})",
       "json error: missing field `active`"},
      {R"(["t","s","task"])", "json error: invalid length 3, expected struct SubEntry with 13 elements"},
      {R"({"topic":"t","topic":"u"})", "json error: duplicate field `topic`"},
  };
  for (const auto& c : broken) {
    auto read = redis::decode_sub_entry(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    // Only the start of the message is compared, so the reader may add more after it.
    EXPECT_EQ(read.error().to_string().substr(0, std::string(c.error).size()), c.error) << read.error().to_string();
  }
  // The record of a topic does not hold its name, so the caller passes it in. The array form gives
  // mode, retention and creation time in the order the object form writes them.
  auto topic = redis::decode_topic_entry("t", R"(["fanout",null,4])");
  ASSERT_TRUE(topic.ok());
  EXPECT_EQ(topic->mode, TopicMode::Fanout);
  EXPECT_EQ(redis::encode_topic_entry({"t", std::nullopt, 4, TopicMode::Log}),
            R"({"mode":"log","retention_ms":null,"created_at":4})");
}

TEST(RedisTopics, StreamIdsCompareAsNumbers) {
  using Id = std::pair<std::uint64_t, std::uint64_t>;
  // The two halves are read apart, and one that is no number becomes 0 without spoiling the other.
  // "4-5-6" splits at the first dash, and "5-6" is no number, so it reads as 4-0. The last time is
  // larger than 64 bits can hold and reads as 0, while its sequence 1 is kept.
  const struct {
    const char* text;
    Id id;
  } ids[] = {{"1700-5", {1700, 5}}, {"12", {12, 0}},  {"12-x", {12, 0}},
             {"abc-3", {0, 3}},     {"+7-1", {7, 1}}, {"4-5-6", {4, 0}},
             {"99999999999999999999-1", {0, 1}}};
  for (const auto& c : ids) EXPECT_EQ(redis::parse_stream_id(c.text), c.id) << c.text;

  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(redis_register_subscription(backend, log_subscription("s")).ok());
  // Any text starts a cursor; one that is no stream id reads as 0-0.
  EXPECT_TRUE(*redis_ack_topic_cursor(backend, "t", "s", "not an id"));
  // The acknowledgements run in order on one cursor, which moves only forward. As text "5-9" would
  // sort after "5-10"; as numbers it comes before, so it must not move the cursor. Repeating
  // "5-10" moves nothing either.
  const struct {
    const char* cursor;
    bool moves;
  } acks[] = {{"5-10", true}, {"5-9", false}, {"5-10", false}, {"5-2", false}, {"5-11", true}, {"6-0", true}};
  for (const auto& ack : acks) EXPECT_EQ(*redis_ack_topic_cursor(backend, "t", "s", ack.cursor), ack.moves) << ack.cursor;
}

TEST(RedisTopics, RegistrationMovesTheOwnerMemberAndKeepsItsState) {
  DROVEK_OPEN_REDIS(backend);
  // The member names both topic and subscription, as one owner's set can hold subscriptions of
  // several topics.
  const std::string member = redis::sub_member("t", "s");
  const auto owned_by = [&](const std::string& owner) {
    return set_members(backend, redis::subs_of_owner_key(backend, owner));
  };
  ASSERT_TRUE(redis_register_subscription(backend, log_subscription("s", "w1")).ok());
  EXPECT_EQ(owned_by("w1"), std::vector<std::string>{member});
  // This pause has to outlast both registrations that follow, which the listing further down
  // checks.
  ASSERT_TRUE(*redis_set_subscription_active(backend, "t", "s", false));
  // A new owner means two changes: the member leaves the set of "w1" and enters that of "w2". Left
  // in both, the subscription would seem to belong to two workers.
  ASSERT_TRUE(redis_register_subscription(backend, log_subscription("s", "w2")).ok());
  EXPECT_TRUE(owned_by("w1").empty());
  EXPECT_EQ(owned_by("w2"), std::vector<std::string>{member});
  // Registering without an owner takes the member out of the old owner's set and adds it to none.
  ASSERT_TRUE(redis_register_subscription(backend, log_subscription("s")).ok());
  EXPECT_TRUE(owned_by("w2").empty());
  auto listed = redis_list_subscriptions(backend);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].active);

  // A record that does not read is neither replaced nor indexed.
  redis_raw(backend, {"SET", redis::sub_key(backend, "t", "broken"), "[1]"});
  // "[1]" is valid JSON but no subscription entry. The registration has to read the old record to
  // keep its state, so it fails here and must leave both the record and the set of "w3" as they
  // were.
  const Status refused = redis_register_subscription(backend, log_subscription("broken", "w3"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Json);
  EXPECT_TRUE(owned_by("w3").empty());
  EXPECT_EQ(redis_raw(backend, {"GET", redis::sub_key(backend, "t", "broken")}).text, "[1]");
  // Nor does any listing pass over it.
  EXPECT_TRUE(redis_list_subscriptions(backend).ok());  // not a member of subs:all
  // Once the broken record is listed as a member, the whole listing fails instead of returning the
  // entries that do read.
  redis_raw(backend, {"SADD", redis::subs_all_key(backend), redis::sub_member("t", "broken")});
  EXPECT_FALSE(redis_list_subscriptions(backend).ok());
}

TEST(RedisTopics, ConcurrentWritersOfOneSubscriptionLoseNothing) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(redis_register_subscription(backend, log_subscription("s")).ok());
  // Cursors acknowledged in any order end at the largest; pauses and
  // registrations racing them keep both the flag and the cursor.
  constexpr int kCursors = 200;
  std::vector<std::thread> writers;
  // Each of four threads takes every fourth cursor, the first 0, 4, 8 and so on up to 196, the
  // last 3 up to 199. Every cursor is sent once, and neighbouring ones come from different
  // threads.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = w; i < kCursors; i += 4) {
        // Only success is checked, not whether the cursor moved: another thread may already have
        // stored a larger one, and then this call rightly moves nothing.
        EXPECT_TRUE(redis_ack_topic_cursor(backend, "t", "s", "1-" + std::to_string(i)).ok());
      }
    });
  }
  // The registrations carry no cursor and must not wipe the stored one. The pause comes after them
  // while acknowledgements may still be running; one that wrote back a record read before the
  // pause would make the subscription active again.
  writers.emplace_back([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(redis_register_subscription(backend, log_subscription("s")).ok());
    EXPECT_TRUE(*redis_set_subscription_active(backend, "t", "s", false));
  });
  for (std::thread& writer : writers) writer.join();
  auto stored = redis_list_subscriptions(backend);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  // The largest is "1-199". Compared as text, "1-99" would have won.
  EXPECT_EQ((*stored)[0].cursor, "1-" + std::to_string(kCursors - 1));
  EXPECT_FALSE((*stored)[0].active);
}

TEST(RedisTopics, StreamEntriesAndLeaseEndsAreStoredAsWritten) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(redis_register_subscription(backend, log_subscription("s")).ok());
  auto bare = redis_append_topic_message(backend, "t", {}, std::nullopt, std::nullopt, std::nullopt);
  // The largest 64-bit expiry shows, in the comparison with the message read back, that the number
  // passes through the stream without loss.
  auto full = redis_append_topic_message(backend, "t", {0, 1}, "m", "n", std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(bare.ok() && full.ok());
  const auto entries = redis_raw(backend, {"XRANGE", redis::stream_key(backend, "t"), "-", "+"}).elements;
  ASSERT_EQ(entries.size(), 2u);
  // An entry is a pair of its id and a flat list of names and values in turn, so every second
  // element is a name.
  const auto field_names = [](const redis::Reply& entry) {
    std::vector<std::string> names;
    const auto& fields = entry.elements.at(1).elements;
    for (std::size_t i = 0; i < fields.size(); i += 2) names.push_back(fields[i].text);
    return names;
  };
  // Values that were not given are left out of the entry, not written as empty fields, while an
  // empty payload is still written.
  EXPECT_EQ(field_names(entries[0]), (std::vector<std::string>{"payload", "created_at"}));
  EXPECT_EQ(field_names(entries[1]),
            (std::vector<std::string>{"payload", "created_at", "metadata", "notes", "expires_at"}));
  auto read = redis_read_topic_messages(backend, "t", "s", 5);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE((*read)[0].payload.empty());
  EXPECT_EQ((*read)[1], *full);

  // A lease ends at now + visibility, inclusive; a state that is no number
  // is no lease.
  const std::string deliveries = redis::deliveries_key(backend, "t", "s");
  // Asks for up to 5 messages with a visibility of 300 ms at a clock the test sets. A failure
  // counts as 0 leased, since ASSERT cannot leave a lambda that returns a value.
  const auto lease = [&](std::int64_t now) {
    auto leased = redis_lease_topic_messages(backend, "t", "s", 5, 300, now);
    EXPECT_TRUE(leased.ok());
    return leased.ok() ? leased->size() : 0u;
  };
  EXPECT_EQ(lease(100), 2u);
  EXPECT_EQ(redis_raw(backend, {"HGET", deliveries, bare->id}).text, "400");
  // Both leases run until 400, so nothing is free at 200.
  EXPECT_EQ(lease(200), 0u);
  redis_raw(backend, {"HSET", deliveries, full->id, "soon"});
  // Only the message whose state was overwritten is free; its new lease runs until 500.
  EXPECT_EQ(lease(200), 1u);
  // At 400 the first message's lease is over to the millisecond and it is handed out again, while
  // the other is still held until 500.
  EXPECT_EQ(lease(400), 1u);
}

TEST(RedisTopics, EveryPurgedMessageTakesItsDeliveryStateAlong) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(redis_register_subscription(backend, log_subscription("a")).ok());
  ASSERT_TRUE(redis_register_subscription(backend, log_subscription("b")).ok());
  std::vector<std::string> ids;
  // Only the fourth message expires, at 10.
  for (int i = 0; i < 4; ++i) {
    auto message = redis_append_topic_message(backend, "t", {1}, std::nullopt, std::nullopt,
                                              i == 3 ? std::optional<std::int64_t>(10) : std::nullopt);
    ASSERT_TRUE(message.ok());
    ids.push_back(message->id);
  }
  // Each subscription leases all four, so each delivery hash starts with four fields and the purge
  // has to clean both.
  for (const char* name : {"a", "b"}) ASSERT_EQ(redis_lease_topic_messages(backend, "t", name, 4, 1, 0)->size(), 4u);
  // Read past by both cursors, acknowledged by both leases, expired: the
  // first, second and fourth go; the third stays with its state.
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(*redis_ack_topic_cursor(backend, "t", name, ids[0]));
    ASSERT_TRUE(*redis_ack_message(backend, "t", name, ids[1]));
  }
  // The clock stands exactly at the fourth message's expiry, which already counts as expired. The
  // budget of 100 is more than there is to purge.
  auto purged = redis_purge_topic_messages(backend, 10, 100);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  EXPECT_EQ(*purged, 3u);
  for (const char* name : {"a", "b"}) {
    auto fields = redis_raw(backend, {"HKEYS", redis::deliveries_key(backend, "t", name)}).elements;
    ASSERT_EQ(fields.size(), 1u) << name;
    EXPECT_EQ(fields[0].text, ids[2]);
  }
}

// Only topics a log subscription reads are purged: a stream nobody reads by
// log keeps every message, expired ones too. Where one is read, the trim
// takes everything at or before the slowest cursor, however far past the
// budget of the expiry and acknowledgement steps.
TEST(RedisTopics, APurgeTrimsOnlyTopicsWithALogSubscriptionUpToTheSlowestCursor) {
  // The largest sequence a stream id can have. No id with the same time follows it, so the first
  // id after such a cursor has the next time and sequence 0.
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  const std::string last = std::to_string(kLast);
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    // Per subscription of topic "t": its name, mode and cursor.
    std::vector<std::tuple<std::string, TopicMode, std::optional<std::string>>> subscriptions;
    // The purge's clock: every message expires at 100.
    std::int64_t now;
    std::vector<std::string> kept;
  };
  // In the first two cases every message has expired and still stays. In the last two the clock is
  // at 10 and nothing has expired, so only the cursors can take messages: with cursors at 1700-3
  // and 1700-9, the three up to and including 1700-3 go.
  const Case cases[] = {
      {"no subscription, all expired", {"1-1", "1-2"}, {}, 1'000, {"1-1", "1-2"}},
      {"fan-out only, all expired", {"1-1", "1-2"}, {{"f", TopicMode::Fanout, std::nullopt}}, 1'000, {"1-1", "1-2"}},
      {"the slower of two cursors",
       {"1700-1", "1700-2", "1700-3", "1700-4", "1700-9", "1700-10"},
       {{"a", TopicMode::Log, "1700-3"}, {"b", TopicMode::Log, "1700-9"}},
       10,
       {"1700-4", "1700-9", "1700-10"}},
      {"a cursor at the last sequence of its instant",
       {"1700-5", "1700-" + last, "1701-0"},
       {{"a", TopicMode::Log, "1700-" + last}},
       10,
       {"1701-0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DROVEK_OPEN_REDIS(backend);
    const std::string stream = redis::stream_key(backend, "t");
    // XADD refuses an id that is not above the stream's last one, so the ids of a case have to be
    // listed in rising order.
    for (const std::string& id : c.ids) redis_raw(backend, {"XADD", stream, id, "expires_at", "100"});
    // A raw XADD does not enter the topic in the set of topics with streams, so it is added by
    // hand.
    redis_raw(backend, {"SADD", redis::topic_streams_key(backend), "t"});
    for (const auto& [name, mode, cursor] : c.subscriptions) {
      SubscriptionRecord s = log_subscription(name);
      s.mode = mode;
      ASSERT_TRUE(redis_register_subscription(backend, s).ok());
      if (cursor) {
        ASSERT_TRUE(*redis_ack_topic_cursor(backend, "t", name, *cursor));
      }
    }
    // A budget of one message, which the trims pass.
    auto purged = redis_purge_topic_messages(backend, c.now, 1);
    ASSERT_TRUE(purged.ok()) << purged.error().to_string();
    // In the third case this is 6 - 3 = 3 messages, although the budget is 1.
    EXPECT_EQ(*purged, c.ids.size() - c.kept.size());
    std::vector<std::string> kept;
    for (const auto& entry : redis_raw(backend, {"XRANGE", stream, "-", "+"}).elements) {
      kept.push_back(entry.elements.at(0).text);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace drovek
