// The Redis backend's spine: reading the URL, the errors of opening, the
// key builder, the pool that keeps its connections and replaces the ones
// the server closed, scripts that survive the server forgetting them, and
// a server that stops answering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/sha1.hpp"
#include "core/uuid.hpp"
#include "support/own_redis.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_prefix.hpp"

namespace drovek {
namespace {

using redis::ConnectionInfo;

// A server on a free loopback port that answers the PING of opening and
// then either never answers again (`Stall`), goes away altogether
// (`Vanish`: the connection and the listening socket closed), or answers
// every later command as a server still loading its data does (`Loading`).
class PingOnceServer {
 public:
  enum class After { Stall, Vanish, Loading };

  explicit PingOnceServer(After after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, after] { serve(after); });
  }
  ~PingOnceServer() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  PingOnceServer(const PingOnceServer&) = delete;
  PingOnceServer& operator=(const PingOnceServer&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
  // Waits until a vanishing server is gone.
  void wait_gone() {
    thread_.join();
    thread_ = std::thread([] {});
  }

 private:
  void serve(After after) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::string received;
    char buffer[512];
    while (received.find("PING\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ::send(client, "+PONG\r\n", 7, MSG_NOSIGNAL);
    if (after == After::Stall) {
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
    } else if (after == After::Loading) {
      // The client writes each command whole and waits for its answer (no
      // pipelines here).
      static constexpr std::string_view kLoading = "-LOADING Redis is loading the dataset in memory\r\n";
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        ::send(client, kLoading.data(), kLoading.size(), MSG_NOSIGNAL);
      }
    } else {
      ::close(listener_);
      listener_ = -1;
    }
    ::close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::int64_t client_id(const RedisBackend& backend) {
  auto connection = redis_connection(backend);
  EXPECT_TRUE(connection.ok()) << connection.error().to_string();
  auto reply = (*connection)->command({"CLIENT", "ID"});
  EXPECT_TRUE(reply.ok()) << reply.error().to_string();
  return reply->integer;
}

TEST(RedisConnection, UrlForms) {
  const auto tcp = [](std::string host, int port, std::int64_t database, std::optional<std::string> user,
                      std::optional<std::string> password) {
    ConnectionInfo info;
    info.host = std::move(host);
    info.port = port;
    info.database = database;
    info.username = std::move(user);
    info.password = std::move(password);
    return info;
  };
  ConnectionInfo socket;
  socket.socket_path = "/run/redis/redis.sock";
  socket.database = 3;
  socket.password = "p w";
  const struct {
    std::string url;
    std::optional<ConnectionInfo> parsed;  // none: refused
  } cases[] = {
      {"redis://127.0.0.1:6379/0", tcp("127.0.0.1", 6379, 0, {}, {})},
      {"redis://cache", tcp("cache", 6379, 0, {}, {})},
      {"redis://cache:7000/", tcp("cache", 7000, 0, {}, {})},
      {"redis://:secret@cache/2", tcp("cache", 6379, 2, {}, "secret")},
      {"redis://ann:s%40cret@cache:7000/15", tcp("cache", 7000, 15, "ann", "s@cret")},
      {"redis://[::1]:6380/1", tcp("::1", 6380, 1, {}, {})},
      {"unix://:p%20w@/run/redis/redis.sock?db=3", socket},
      {"http://127.0.0.1:6379/0", {}},
      {"127.0.0.1:6379", {}},
      {"redis://", {}},
      {"redis://cache:0/0", {}},
      {"redis://cache:70000/0", {}},
      {"redis://cache:port/0", {}},
      {"redis://cache/db", {}},
      {"redis://:bad%zzescape@cache", {}},
      {"unix://cache/run/redis.sock", {}},
      {"rediss://cache:6379/0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = redis::parse_url(c.url);
    if (!c.parsed) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().to_string(), "Redis URL did not parse");
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(parsed->host, c.parsed->host);
    EXPECT_EQ(parsed->port, c.parsed->port);
    EXPECT_EQ(parsed->socket_path, c.parsed->socket_path);
    EXPECT_EQ(parsed->database, c.parsed->database);
    EXPECT_EQ(parsed->username, c.parsed->username);
    EXPECT_EQ(parsed->password, c.parsed->password);
  }
}

TEST(RedisConnection, OpeningFailuresSayWhy) {
  // A URL that does not parse is a mistake in the configuration; a server
  // that refuses the connection is unreachable, and said to be.
  const struct {
    std::string url;
    ErrorKind kind;
    bool unreachable;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:6379/0", ErrorKind::Config, false,
       "config error: Redis connection error: Redis URL did not parse"},
      {std::string("redis://127.0.0.1:6379/0\0x", 25), ErrorKind::Config, false,
       "config error: Redis connection error: Redis URL contains a NUL byte"},
      // Nothing listens on port 1.
      {"redis://127.0.0.1:1/0", ErrorKind::InvalidInput, true, "Redis connection error: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto opened = redis_connect_backend(c.url);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), c.kind);
    EXPECT_EQ(opened.error().store_unreachable(), c.unreachable);
    EXPECT_EQ(opened.error().to_string(), c.error);
  }
}

TEST(RedisConnection, KeysAndPatterns) {
  const RedisBackend backend{"drovek:", nullptr};
  // A part is one level: its own separators are escaped.
  EXPECT_EQ(redis_key(backend, {"sub", "a:b", "c"}), "drovek:sub:a%3Ab:c");
  EXPECT_EQ(redis_key(backend, {"cb", ""}), "drovek:cb:");
  EXPECT_EQ(redis_key(backend, {"exec_claim", "j1"}), "drovek:exec_claim:j1");
  EXPECT_EQ(redis_key(backend, {}), "drovek:");
  EXPECT_EQ(redis_key_pattern(backend, {"lock"}), "drovek:lock:*");
  EXPECT_EQ(redis_key_pattern(backend, {"jobs", "by_queue"}), "drovek:jobs:by_queue:*");
  EXPECT_EQ(redis_key_pattern(RedisBackend{"t[1]*:", nullptr}, {"lock"}), "t\\[1\\]\\*:lock:*");
}

TEST(RedisConnection, ScriptsGoByTheDigestTheServerComputes) {
  EXPECT_EQ(redis::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(redis::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Past one 64-byte block, and across the padding boundary.
  EXPECT_EQ(redis::sha1_hex(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");

  DROVEK_REQUIRE_REDIS(prefix);
  auto backend = redis_connect_backend(testing::redis_url(), prefix.prefix());
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  const redis::Script script("return {KEYS[1], ARGV[1], '" + uuid_v7() + "'}");
  auto connection = redis_connection(*backend);
  ASSERT_TRUE(connection.ok());
  auto loaded = (*connection)->command({"SCRIPT", "LOAD", script.text()});
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->text, script.digest());
}

TEST(RedisConnection, ScriptsAreLoadedAgainAfterTheServerForgetsThem) {
  DROVEK_REQUIRE_REDIS(prefix);
  auto backend = redis_connect_backend(testing::redis_url(), prefix.prefix());
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  // Unique text: a script no other test can have loaded.
  const redis::Script script("return redis.call('INCR', KEYS[1]) -- " + uuid_v7());
  const std::string key = redis_key(*backend, {"counter"});
  auto connection = redis_connection(*backend);
  ASSERT_TRUE(connection.ok());
  for (std::int64_t expected : {1, 2}) {
    ASSERT_TRUE((*connection)->command({"SCRIPT", "FLUSH"}).ok());
    auto reply = redis::run_script(**connection, script, {key}, {});
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply->integer, expected);
  }
  const redis::Script refusing("return redis.error_reply('refused here')");
  auto failing = redis::run_script(**connection, refusing, {}, {});
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().to_string(), "redis error: refused here");
  EXPECT_FALSE(failing.error().store_unreachable()) << "a script's refusal is an answer";
  // Sent after writes in one transaction, it says the same.
  auto after = redis::run_script_after(**connection, {{"SET", key, "1"}}, refusing, {}, {});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), "redis error: refused here");
}

TEST(RedisConnection, ThePoolKeepsItsConnectionsAndReplacesKilledOnes) {
  DROVEK_REQUIRE_REDIS(prefix);
  auto backend = redis_connect_backend(testing::redis_url(), prefix.prefix());
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  const std::int64_t first = client_id(*backend);
  EXPECT_EQ(client_id(*backend), first) << "each operation opened a connection of its own";

  // A copy of the backend shares the pool.
  const RedisBackend copy = *backend;
  EXPECT_EQ(client_id(copy), first);

  {
    // While the first connection is out, the pool opens a second one, and
    // kills the first through it.
    auto held = redis_connection(*backend);
    ASSERT_TRUE(held.ok());
    auto other = redis_connection(*backend);
    ASSERT_TRUE(other.ok());
    auto killed = (*other)->command({"CLIENT", "KILL", "ID", std::to_string(first)});
    ASSERT_TRUE(killed.ok()) << killed.error().to_string();
  }
  // Both connections went back; whichever comes out first, a killed one is
  // never handed out.
  for (int i = 0; i < 3; ++i) {
    auto connection = redis_connection(*backend);
    ASSERT_TRUE(connection.ok());
    auto pong = (*connection)->command({"PING"});
    ASSERT_TRUE(pong.ok()) << pong.error().to_string();
  }
}

TEST(RedisConnection, AForkedChildTalksOverConnectionsOfItsOwn) {
  DROVEK_REQUIRE_REDIS(prefix);
  auto backend = redis_connect_backend(testing::redis_url(), prefix.prefix());
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  const std::int64_t parents = client_id(*backend);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The inherited idle connection is the parent's socket: the child must
    // neither use it nor pool its own under the parent's.
    std::int64_t ids[2] = {0, 0};
    for (std::int64_t& id : ids) {
      auto connection = redis_connection(*backend);
      if (!connection.ok()) _exit(2);
      auto reply = (*connection)->command({"CLIENT", "ID"});
      id = reply.ok() ? reply->integer : 0;
    }
    _exit(ids[0] != 0 && ids[0] != parents && ids[0] == ids[1] ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child used the parent's connection";
  EXPECT_EQ(client_id(*backend), parents) << "the parent's connection stays usable and pooled";
}

TEST(RedisConnection, AStalledServerFailsTheCallInsteadOfHangingIt) {
  PingOnceServer server(PingOnceServer::After::Stall);
  auto backend = redis_connect_backend(server.url());
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  auto connection = redis_connection(*backend);
  ASSERT_TRUE(connection.ok()) << connection.error().to_string();
  auto reply = (*connection)->command({"GET", "k"});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().to_string(), "redis error: no answer from the server within 10000 ms");
  EXPECT_TRUE(reply.error().store_unreachable());
  EXPECT_TRUE((*connection)->broken());
}

TEST(RedisConnection, AServerGoneAfterOpeningFailsEachCallWithTheConnectionError) {
  PingOnceServer server(PingOnceServer::After::Vanish);
  auto backend = redis_connect_backend(server.url());
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  server.wait_gone();
  for (int i = 0; i < 2; ++i) {
    auto connection = redis_connection(*backend);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(connection.error().to_string(), "Redis connection error: Connection refused");
    // Not a refusal of what was asked: a worker keeps its outcome for the
    // server's return.
    EXPECT_TRUE(connection.error().store_unreachable());
  }
}

// The test harness's own clean-up: a prefix deletes its keys in the
// database its URL names, not in database 0. On a server of the test's own,
// whose databases are all its to write.
TEST(RedisTestPrefix, DeletesItsKeysInTheDatabaseItsUrlNames) {
  const testing::OwnRedisServer server;
  ASSERT_TRUE(server.running()) << "redis-server did not start";
  const std::string in_three = server.url(3);
  std::string prefix;
  {
    testing::RedisPrefix scope(in_three);
    ASSERT_TRUE(scope.available());
    prefix = scope.prefix();
    auto backend = redis_connect_backend(in_three, prefix);
    ASSERT_TRUE(backend.ok()) << backend.error().to_string();
    ASSERT_EQ(testing::redis_raw(*backend, {"SET", redis_key(*backend, {"k"}), "v"}).kind, redis::Reply::Kind::Status);
    ASSERT_EQ(testing::redis_scan(*backend, prefix + "*").size(), 1u);
  }
  auto backend = redis_connect_backend(in_three, prefix);
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  EXPECT_TRUE(testing::redis_scan(*backend, prefix + "*").empty());
}

// A restarted server answers LOADING until its data is read back: the
// store is away for a while, not refusing the call. What a server that is
// up refuses (an unknown command, a password it does not take) is an
// answer, and stays one.
TEST(RedisConnection, AServerStillLoadingIsUnreachableWhileItsRefusalsAreAnswers) {
  PingOnceServer server(PingOnceServer::After::Loading);
  auto loading = redis_connect_backend(server.url());
  ASSERT_TRUE(loading.ok()) << loading.error().to_string();
  auto connection = redis_connection(*loading);
  ASSERT_TRUE(connection.ok()) << connection.error().to_string();
  const std::string text = "redis error: LOADING Redis is loading the dataset in memory";
  auto command = (*connection)->command({"GET", "k"});
  ASSERT_FALSE(command.ok());
  EXPECT_EQ(command.error().to_string(), text);
  EXPECT_TRUE(command.error().store_unreachable());
  auto script = redis::run_script(**connection, redis::Script("return 1"), {}, {});
  ASSERT_FALSE(script.ok());
  EXPECT_EQ(script.error().to_string(), text);
  EXPECT_TRUE(script.error().store_unreachable());

  DROVEK_REQUIRE_REDIS(prefix);
  auto backend = redis_connect_backend(testing::redis_url(), prefix.prefix());
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  auto up = redis_connection(*backend);
  ASSERT_TRUE(up.ok());
  auto unknown = (*up)->command({"NO_SUCH_COMMAND"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Redis);
  EXPECT_FALSE(unknown.error().store_unreachable()) << unknown.error().to_string();
  auto info = redis::parse_url("redis://:not-the-password@" + testing::RedisPrefix::host() + ":" +
                               std::to_string(testing::RedisPrefix::port()) + "/0");
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  auto refused = redis::Connection::open(*info);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(refused.error().store_unreachable()) << refused.error().to_string();
}

}  // namespace
}  // namespace drovek
