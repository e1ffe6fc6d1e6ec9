#pragma once
// A unique key prefix on the test Redis server; every key under it is
// deleted, in the database the URL names, when the fixture goes away.
#include <string>

#include "support/servers.hpp"

struct redisContext;

namespace drovek::testing {

class RedisPrefix {
 public:
  explicit RedisPrefix(const std::string& url = redis_url());
  ~RedisPrefix();
  RedisPrefix(const RedisPrefix&) = delete;
  RedisPrefix& operator=(const RedisPrefix&) = delete;

  bool available() const { return context_ != nullptr; }
  const std::string& prefix() const { return prefix_; }

  // host and port of DROVEK_TEST_REDIS_URL ("redis://host:port/db").
  static std::string host();
  static int port();

 private:
  std::string prefix_;
  redisContext* context_ = nullptr;
};

}  // namespace drovek::testing

#define DROVEK_REQUIRE_REDIS(prefix_var)        \
  ::drovek::testing::RedisPrefix prefix_var;    \
  if (!prefix_var.available()) DROVEK_SERVER_UNAVAILABLE("Redis")
