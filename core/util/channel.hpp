#pragma once
// A bounded channel between threads: any number of senders, one or more
// receivers. `try_send` never waits, so a producer that must not stall — the
// poller — can check room, hand an item over, or give it back; `send` waits
// for room, for a producer that has nothing else to do until then.
// The channel closes when the last Sender is gone, when the last Receiver is
// gone, or on `close()`; receivers still drain what was queued before.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/util/clock.hpp"

namespace drovek::util {

enum class SendStatus { Sent, Full, Closed };

enum class ReceiveStatus { Item, Timeout, Closed };

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    readable.notify_all();
    writable.notify_all();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // Moves from `value` only when it was sent; on Full or Closed the caller
  // still owns it.
  SendStatus try_send(T&& value) {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return SendStatus::Closed;
      if (core_->items.size() >= core_->capacity) return SendStatus::Full;
      core_->items.push_back(std::move(value));
    }
    core_->readable.notify_one();
    return SendStatus::Sent;
  }

  // Waits until there is room or the channel closes. Moves from `value`
  // only when it was sent; on Closed the caller still owns it.
  SendStatus send(T&& value) {
    {
      std::unique_lock lock(core_->mutex);
      core_->writable.wait(lock, [&] { return core_->closed || core_->items.size() < core_->capacity; });
      if (core_->closed) return SendStatus::Closed;
      core_->items.push_back(std::move(value));
    }
    core_->readable.notify_one();
    return SendStatus::Sent;
  }

  // Slots a send would find free now. A closed channel still reports its
  // room, so a sender learns of the closing from `try_send`.
  std::size_t free_slots() const {
    std::lock_guard lock(core_->mutex);
    return core_->capacity - std::min(core_->capacity, core_->items.size());
  }

  std::size_t capacity() const { return core_->capacity; }
  void close() { core_->close(); }

  // Lets go of this handle early; the last one to go closes the channel.
  void release() { detach(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }

  void attach() {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->close();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : core_(other.core_) { attach(); }
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Receiver() { detach(); }

  // Waits up to `timeout` for an item. Items queued before the channel
  // closed are still handed out; Closed comes only once it is empty.
  ReceiveStatus receive_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
    {
      std::unique_lock lock(core_->mutex);
      core_->readable.wait_until(lock, deadline_after(std::chrono::steady_clock::now(), timeout),
                                 [&] { return !core_->items.empty() || core_->closed; });
      if (core_->items.empty()) return core_->closed ? ReceiveStatus::Closed : ReceiveStatus::Timeout;
      out.emplace(std::move(core_->items.front()));
      core_->items.pop_front();
    }
    // The slot just freed is for one waiting `send`.
    core_->writable.notify_one();
    return ReceiveStatus::Item;
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

  void close() { core_->close(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }

  void attach() {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->receivers == 0;
    }
    if (last) core_->close();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A capacity of 0 would make every send fail; it is raised to 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace drovek::util
