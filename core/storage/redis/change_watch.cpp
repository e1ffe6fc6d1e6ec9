/*
 * Turns messages on the store's channel into a yes or no for a waiting worker. The watch
 * subscribes before it is handed out, then waits on that same connection, and subscribes anew when
 * it finds the connection broken.
 */
#include "core/storage/redis/change_watch.hpp"

#include <string>
#include <utility>

#include "core/storage/redis/pool.hpp"

namespace drovek {

namespace {

class ChannelWatch final : public ChangeWatch {
 public:
  ChannelWatch(RedisBackend backend, std::string channel)
      : backend_(std::move(backend)), channel_(std::move(channel)) {}

  Status subscribe() {
    // A subscribed connection cannot serve ordinary commands, so it is not taken from the pool's
    // shared ones.
    DROVEK_TRY_ASSIGN(connection_, backend_.pool->open_unpooled());
    DROVEK_TRY(connection_->command({"SUBSCRIBE", channel_}));
    return {};
  }

  Result<bool> wait_for_change(std::chrono::milliseconds timeout) override {
    if (connection_->broken()) {
      // Whatever was published while nobody listened is unknown, so a
      // subscription made again counts as a change.
      DROVEK_TRY(subscribe());
      return true;
    }
    DROVEK_TRY_ASSIGN(const std::size_t messages, connection_->receive_pushed(timeout));
    // Several messages make one change; a wait that ends without a message answers false.
    return messages > 0;
  }

 private:
  RedisBackend backend_;
  std::string channel_;
  std::unique_ptr<redis::Connection> connection_;
};

}  // namespace

Result<std::unique_ptr<ChangeWatch>> redis_watch_changes(const RedisBackend& backend) {
  auto watch = std::make_unique<ChannelWatch>(backend, redis_key(backend, {"changes"}));
  DROVEK_TRY(watch->subscribe());
  return std::unique_ptr<ChangeWatch>(std::move(watch));
}

}  // namespace drovek
