#pragma once
// One connection to the Redis server, with every command bounded in time:
// a server that stops answering fails the command after `kCommandTimeout`
// instead of holding its caller for ever.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/url.hpp"

struct redisContext;

namespace drovek::redis {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kCommandTimeout{10'000};

struct Reply {
  enum class Kind { Nil, Integer, Text, Status, Error, Array };
  Kind kind = Kind::Nil;
  std::int64_t integer = 0;
  std::string text;  // Text, Status and Error
  std::vector<Reply> elements;

  bool is_nil() const { return kind == Kind::Nil; }
  bool is_error() const { return kind == Kind::Error; }
};

using Command = std::vector<std::string>;

// An error reply as a CoreError::Redis. A server still loading its data
// after a start answers "LOADING" to nearly every command: the store is
// unreachable for now, not refusing the command.
CoreError error_reply(const std::string& text);

// A range bound that leaves its value out ("(5" for ZRANGEBYSCORE, "(1-0"
// for XRANGE). Appended rather than "(" + value: g++ 12 at -O3 sees a
// false overlap in that concatenation and warns.
inline std::string exclusive_bound(std::string_view value) {
  std::string bound;
  bound.reserve(value.size() + 1);
  bound += '(';
  bound += value;
  return bound;
}
inline std::string exclusive_bound(std::int64_t value) { return exclusive_bound(std::to_string(value)); }

class Connection {
 public:
  // Connects, authenticates and selects the database the URL names. The
  // error holds the client's text, without any prefix; a server that could
  // not be reached, or that is still loading, marks it store_unreachable,
  // while a refused password or database does not.
  static Result<std::unique_ptr<Connection>> open(const ConnectionInfo& info);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One command; an error reply comes back as a Reply of kind Error. Only a
  // failure of the connection itself (I/O, time-out, protocol) is a
  // CoreError::Redis, marked store_unreachable, and it leaves the connection
  // broken.
  Result<Reply> exchange(const Command& command);
  // As `exchange`, with an error reply turned into CoreError::Redis.
  Result<Reply> command(const Command& command);
  // The commands written in one batch and their replies read in order; each
  // runs by itself on the server. An error reply fails the whole call with
  // CoreError::Redis once every reply has been read, so the connection stays
  // in step; the other commands have taken effect.
  Result<std::vector<Reply>> pipeline(const std::vector<Command>& commands);
  // For a connection that has subscribed: waits up to `timeout` for the
  // messages the server pushes and takes in every one that has arrived; how
  // many. A failure leaves the connection broken.
  Result<std::size_t> receive_pushed(std::chrono::milliseconds timeout);

  // A failed exchange leaves the connection unusable.
  bool broken() const;
  // Whether the server has closed its end (or sent something nobody asked
  // for), seen on the socket without a round trip.
  bool closed_by_server() const;

 private:
  explicit Connection(redisContext* context);
  // The context's error as text, after a failed call.
  CoreError failure() const;
  Result<Reply> read_reply();

  redisContext* context_;
};

}  // namespace drovek::redis
