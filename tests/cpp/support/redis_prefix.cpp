#include "support/redis_prefix.hpp"

#include <hiredis/hiredis.h>

#include <vector>

#include "core/storage/redis/url.hpp"
#include "core/uuid.hpp"

namespace drovek::testing {

namespace {

// Where DROVEK_TEST_REDIS_URL points; this machine's server where it does
// not read.
redis::ConnectionInfo test_server() {
  auto info = redis::parse_url(redis_url());
  if (info.ok()) return *info;
  redis::ConnectionInfo fallback;
  fallback.host = "127.0.0.1";
  return fallback;
}

// Whether the command answered without an error; frees the reply.
bool answered(void* reply) {
  auto* r = static_cast<redisReply*>(reply);
  const bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
  if (r != nullptr) freeReplyObject(r);
  return ok;
}

}  // namespace

RedisPrefix::RedisPrefix(const std::string& url) : prefix_("drovek-test:" + uuid_v7() + ":") {
  const auto info = redis::parse_url(url);
  if (!info.ok()) return;
  const timeval timeout{2, 0};
  context_ = info->socket_path.empty() ? redisConnectWithTimeout(info->host.c_str(), info->port, timeout)
                                       : redisConnectUnixWithTimeout(info->socket_path.c_str(), timeout);
  if (context_ == nullptr) return;
  bool ready = context_->err == 0;
  if (ready && info->password) {
    ready = answered(info->username ? redisCommand(context_, "AUTH %s %s", info->username->c_str(),
                                                   info->password->c_str())
                                    : redisCommand(context_, "AUTH %s", info->password->c_str()));
  }
  // The keys a test writes through the URL live in its database, so the
  // clean-up must look there rather than in database 0.
  if (ready) ready = answered(redisCommand(context_, "SELECT %lld", static_cast<long long>(info->database)));
  if (!ready) {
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

std::string RedisPrefix::host() { return test_server().host; }

int RedisPrefix::port() { return test_server().port; }

}  // namespace drovek::testing
