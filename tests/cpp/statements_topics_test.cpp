// The topic statements whose text carries their meaning: the lease select
// (the subscription tested in the join, not in WHERE), the lease upsert that
// refuses a delivery still leased or acknowledged, and the forward-only
// cursor. Their behaviour is held on both backends by storage_topics_test.
#include <gtest/gtest.h>

#include "core/storage/sql_common/topic_deliveries.hpp"
#include "core/storage/sql_common/topic_messages.hpp"
#include "core/storage/sql_common/topic_subscriptions.hpp"

namespace drovek {
namespace {

constexpr const char* kMessageColumns =
    R"("topic_messages"."id", "topic_messages"."topic", "topic_messages"."payload", "topic_messages"."metadata", )"
    R"("topic_messages"."notes", "topic_messages"."created_at", "topic_messages"."expires_at")";

TEST(TopicStatements, TextsOnPostgresAndSqlite) {
  struct Case {
    SqlStatement postgres;
    SqlStatement sqlite;
    std::string expected;  // PostgreSQL text
  };
  // The left join keeps a message that has no delivery row for this subscription, and the IS NULL
  // branch then picks it. With the subscription tested in WHERE, a message delivered only to
  // another subscription would be lost. Placeholders are numbered in order of appearance and none
  // is reused: the upsert takes $1 to $7 for the inserted row, $8 to $11 for the update and $12
  // and $13 for its guard. That is what lets SQLite's unnumbered ? stand in the same places.
  const Case cases[] = {
      {sql::select_topic_messages_leasable(SqlDialect::Postgres, "t", "s", 5, 10),
       sql::select_topic_messages_leasable(SqlDialect::Sqlite, "t", "s", 5, 10),
       std::string("SELECT ") + kMessageColumns +
           R"( FROM "topic_messages" LEFT OUTER JOIN "topic_deliveries" ON ((("topic_deliveries"."topic" = )"
           R"("topic_messages"."topic") AND ("topic_deliveries"."subscription_name" = $1)) AND )"
           R"(("topic_deliveries"."message_id" = "topic_messages"."id")) WHERE (("topic_messages"."topic" = $2) AND )"
           R"((("topic_deliveries"."message_id" IS NULL) OR (("topic_deliveries"."acked" = $3) AND )"
           R"(("topic_deliveries"."lease_expires_at" <= $4)))) ORDER BY "topic_messages"."id" ASC LIMIT $5)"},
      {sql::upsert_topic_deliveries_lease(SqlDialect::Postgres, "t", "s", "m", 5, 7),
       sql::upsert_topic_deliveries_lease(SqlDialect::Sqlite, "t", "s", "m", 5, 7),
       R"(INSERT INTO "topic_deliveries" ("topic", "subscription_name", "message_id", "acked", "attempts", )"
       R"("lease_expires_at", "delivered_at") VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT ("topic", )"
       R"("subscription_name", "message_id") DO UPDATE SET "acked" = $8, "attempts" = ("topic_deliveries"."attempts")"
       R"( + $9), "lease_expires_at" = $10, "delivered_at" = $11 WHERE (("topic_deliveries"."acked" = $12) AND )"
       R"(("topic_deliveries"."lease_expires_at" <= $13)))"},
      {sql::update_topic_subscriptions_cursor(SqlDialect::Postgres, "t", "s", "m"),
       sql::update_topic_subscriptions_cursor(SqlDialect::Sqlite, "t", "s", "m"),
       R"(UPDATE "topic_subscriptions" SET "cursor" = $1 WHERE (((("topic_subscriptions"."topic" = $2) AND )"
       R"(("topic_subscriptions"."subscription_name" = $3)) AND ("topic_subscriptions"."mode" = $4)) AND )"
       R"((("topic_subscriptions"."cursor" IS NULL) OR ("topic_subscriptions"."cursor" < $5))))"},
  };
  for (const Case& c : cases) {
    // Whole texts are compared, so a changed parenthesis or clause order fails here even where the
    // meaning stays the same.
    EXPECT_EQ(c.postgres.text, c.expected);
    // SQLite: the same text with backticks and ? placeholders.
    std::string sqlite;
    // A $ becomes one ? and the inner loop skips its digits, so $12 gives ? and not ?12. This
    // works because the expected texts use double quotes only around names and $ only for
    // placeholders.
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      if (c.expected[i] == '"') {
        sqlite += '`';
      } else if (c.expected[i] == '$') {
        sqlite += '?';
        while (i + 1 < c.expected.size() && std::isdigit(static_cast<unsigned char>(c.expected[i + 1]))) ++i;
      } else {
        sqlite += c.expected[i];
      }
    }
    EXPECT_EQ(c.sqlite.text, sqlite);
    // Only the number of binds is compared, 13 on each side for the upsert; their values and order
    // are not checked here.
    EXPECT_EQ(c.sqlite.binds.size(), c.postgres.binds.size());
  }
}

}  // namespace
}  // namespace drovek
