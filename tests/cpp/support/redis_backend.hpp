#pragma once
// A Redis backend on the test server under the test's own key prefix, and
// raw commands for looking at what the operations stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/connection.hpp"
#include "support/redis_prefix.hpp"

namespace drovek::testing {

// The reply of one command on the backend's pool; a failure fails the test.
redis::Reply redis_raw(const RedisBackend& backend, const redis::Command& command);

// The replies of many commands, in order, sent in pipelines of a thousand
// rather than a round trip each; a failure fails the test.
std::vector<redis::Reply> redis_raw_all(const RedisBackend& backend, const std::vector<redis::Command>& commands);

// Every key matching `pattern` (SCAN MATCH), in no order. The scan walks
// the whole shared database, other tests' keys included: it takes large
// pages, so a wide case elsewhere costs few round trips.
std::vector<std::string> redis_scan(const RedisBackend& backend, const std::string& pattern);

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
