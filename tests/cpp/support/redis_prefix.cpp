#include "support/redis_prefix.hpp"

#include <hiredis/hiredis.h>

#include <vector>

#include "core/uuid.hpp"

namespace drovek::testing {

namespace {

std::string authority() {
  std::string url = redis_url();
  auto start = url.find("://");
  std::string rest = start == std::string::npos ? url : url.substr(start + 3);
  auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

RedisPrefix::RedisPrefix() : prefix_("drovek-test:" + uuid_v7() + ":") {
  context_ = redisConnectWithTimeout(host().c_str(), port(), timeval{2, 0});
  if (context_ != nullptr && context_->err != 0) {
    redisFree(context_);
    context_ = nullptr;
  }
}

RedisPrefix::~RedisPrefix() {
  if (context_ == nullptr) return;
  // Collect with SCAN and delete each page's keys with one DEL: a wide case
  // leaves tens of thousands.
  std::string cursor = "0";
  do {
    auto* reply = static_cast<redisReply*>(redisCommand(context_, "SCAN %s MATCH %b COUNT 10000", cursor.c_str(),
                                                        (prefix_ + "*").data(), prefix_.size() + 1));
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
      if (reply != nullptr) freeReplyObject(reply);
      break;
    }
    cursor = reply->element[0]->str;
    const redisReply* keys = reply->element[1];
    if (keys->elements > 0) {
      std::vector<const char*> argv{"DEL"};
      std::vector<std::size_t> lengths{3};
      for (std::size_t i = 0; i < keys->elements; ++i) {
        argv.push_back(keys->element[i]->str);
        lengths.push_back(keys->element[i]->len);
      }
      freeReplyObject(redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    }
    freeReplyObject(reply);
  } while (cursor != "0");
  redisFree(context_);
}

std::string RedisPrefix::host() {
  std::string rest = authority();
  return rest.substr(0, rest.rfind(':'));
}

int RedisPrefix::port() {
  std::string rest = authority();
  auto colon = rest.rfind(':');
  return colon == std::string::npos ? 6379 : std::stoi(rest.substr(colon + 1));
}

}  // namespace drovek::testing
