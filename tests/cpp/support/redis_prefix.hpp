#pragma once
// A unique key prefix on the test Redis server; every key under it is
// deleted when the fixture goes away.
#include <hiredis/hiredis.h>

#include <string>

#include "core/uuid.hpp"
#include "support/servers.hpp"

namespace drovek::testing {

class RedisPrefix {
 public:
  RedisPrefix() : prefix_("drovek-test:" + uuid_v7() + ":") {
    context_ = redisConnectWithTimeout(host().c_str(), port(), timeval{2, 0});
    if (context_ != nullptr && context_->err != 0) {
      redisFree(context_);
      context_ = nullptr;
    }
  }
  ~RedisPrefix() {
    if (context_ == nullptr) return;
    // Collect with SCAN, then delete; the test's keys are few.
    std::string cursor = "0";
    do {
      auto* reply = static_cast<redisReply*>(
          redisCommand(context_, "SCAN %s MATCH %b COUNT 1000", cursor.c_str(), (prefix_ + "*").data(),
                       prefix_.size() + 1));
      if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
        if (reply != nullptr) freeReplyObject(reply);
        break;
      }
      cursor = reply->element[0]->str;
      for (std::size_t i = 0; i < reply->element[1]->elements; ++i) {
        const redisReply* key = reply->element[1]->element[i];
        freeReplyObject(redisCommand(context_, "DEL %b", key->str, key->len));
      }
      freeReplyObject(reply);
    } while (cursor != "0");
    redisFree(context_);
  }
  RedisPrefix(const RedisPrefix&) = delete;
  RedisPrefix& operator=(const RedisPrefix&) = delete;

  bool available() const { return context_ != nullptr; }
  const std::string& prefix() const { return prefix_; }

  // host and port of DROVEK_TEST_REDIS_URL ("redis://host:port/db").
  static std::string host() {
    std::string rest = authority();
    return rest.substr(0, rest.rfind(':'));
  }
  static int port() {
    std::string rest = authority();
    auto colon = rest.rfind(':');
    return colon == std::string::npos ? 6379 : std::stoi(rest.substr(colon + 1));
  }

 private:
  static std::string authority() {
    std::string url = redis_url();
    auto start = url.find("://");
    std::string rest = start == std::string::npos ? url : url.substr(start + 3);
    auto at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    return rest.substr(0, rest.find('/'));
  }

  std::string prefix_;
  redisContext* context_ = nullptr;
};

}  // namespace drovek::testing

#define DROVEK_REQUIRE_REDIS(prefix_var)        \
  ::drovek::testing::RedisPrefix prefix_var;    \
  if (!prefix_var.available()) DROVEK_SERVER_UNAVAILABLE("Redis")
