#pragma once
// A Redis backend on the test server under the test's own key prefix, and
// raw commands for looking at what the operations stored.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "support/redis_prefix.hpp"

namespace drovek::testing {

// The reply of one command on the backend's pool; a failure fails the test.
inline redis::Reply redis_raw(const RedisBackend& backend, const redis::Command& command) {
  auto connection = redis_connection(backend);
  EXPECT_TRUE(connection.ok()) << connection.error().to_string();
  if (!connection.ok()) return {};
  auto reply = (*connection)->command(command);
  EXPECT_TRUE(reply.ok()) << reply.error().to_string();
  return reply.ok() ? std::move(reply).value() : redis::Reply{};
}

}  // namespace drovek::testing

// Declares `backend`, a RedisBackend under a fresh prefix (deleted with
// its keys at the end of the test), or ends the test as an unreachable
// server must.
#define DROVEK_OPEN_REDIS(backend)                                                                     \
  DROVEK_REQUIRE_REDIS(drovek_redis_prefix_);                                                          \
  auto drovek_redis_opened_ = ::drovek::redis_connect_backend(::drovek::testing::redis_url(),          \
                                                              drovek_redis_prefix_.prefix());          \
  ASSERT_TRUE(drovek_redis_opened_.ok()) << drovek_redis_opened_.error().to_string();                  \
  const ::drovek::RedisBackend& backend = *drovek_redis_opened_
