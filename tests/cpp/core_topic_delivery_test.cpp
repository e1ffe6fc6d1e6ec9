/*
 * Checks how a published message becomes a job for one subscription: its unique key, its notes and
 * its settings.
 */
#include <gtest/gtest.h>

#include "core/storage/topic_delivery.hpp"

namespace drovek {
namespace {

TEST(TopicDelivery, UniqueKeysKeepTopicAndSubscriptionApart) {
  // The two names are joined without a separator, so their lengths go in front: "ab" with "c" and
  // "a" with "bc" both join to "abc", and only 2:1 against 1:2 tells them apart.
  EXPECT_EQ(delivery_unique_key("k", "ab", "c"), "k::2:1:abc");
  EXPECT_EQ(delivery_unique_key("k", "a", "bc"), "k::1:2:abc");
  EXPECT_EQ(delivery_unique_key("k", "orders", "mail"), "k::6:4:ordersmail");
}

TEST(TopicDelivery, NotesNameTheOriginOverWhateverTheRequestCarried) {
  struct Case {
    std::optional<std::string> notes;
    std::string expected;
  };
  // Notes that are absent, not JSON or not an object are replaced. An object keeps its other
  // members, with keys sorted in nested objects too.
  const Case cases[] = {
      {std::nullopt, R"({"subscription":"s","topic":"t"})"},
      {R"([1,2])", R"({"subscription":"s","topic":"t"})"},
      {"not json", R"({"subscription":"s","topic":"t"})"},
      {R"({"topic":"other","subscription":7})", R"({"subscription":"s","topic":"t"})"},
      {R"({"z":{"y":1,"b":[{"d":1,"c":2}]},"a":null})",
       R"({"a":null,"subscription":"s","topic":"t","z":{"b":[{"c":2,"d":1}],"y":1}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(delivery_notes(c.notes, "t", "s"), c.expected) << c.notes.value_or("(none)");
}

TEST(TopicDelivery, SettingsComeFromTheRequestThenTheSubscriptionThenTheQueue) {
  PublishRequest request;
  request.topic = "t";
  request.payload = {9};
  request.default_priority = 1;
  request.default_max_retries = 2;
  request.default_timeout_ms = 3;
  request.priority = 10;
  SubscriptionRecord sub;
  sub.subscription_name = "s";
  sub.task_name = "task";
  sub.queue = "q";
  sub.priority = 20;
  sub.max_retries = 21;
  // Priority is set at all three levels and takes the request's 10; max_retries is absent from the
  // request and takes the subscription's 21; timeout_ms has just the default 3.
  const NewJob job = build_delivery_job(request, sub);
  EXPECT_EQ(job.queue, "q");
  EXPECT_EQ(job.task_name, "task");
  EXPECT_EQ(job.payload, Bytes{9});
  EXPECT_EQ(job.priority, 10);
  EXPECT_EQ(job.max_retries, 21);
  EXPECT_EQ(job.timeout_ms, 3);
  EXPECT_EQ(job.unique_key, std::nullopt);
  EXPECT_EQ(job.debounce_key, std::nullopt);
  EXPECT_TRUE(job.depends_on.empty());
}

}  // namespace
}  // namespace drovek
