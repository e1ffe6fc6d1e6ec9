#include "core/uuid.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

#include <pthread.h>

#include "core/time.hpp"
#include "core/util/fork_gate.hpp"

namespace drovek {
namespace {

// Layout: 48-bit millisecond timestamp, version 7, then a 42-bit counter
// (12 bits in rand_a, 30 bits at the top of rand_b), the variant, and 32
// random bits. A new millisecond restarts the counter at a random value with
// its top bit clear, leaving room for 2^41 ids before the timestamp has to
// borrow from the next millisecond.
constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;
constexpr std::uint64_t kTimestampMax = (std::uint64_t{1} << 48) - 1;

void on_fork_prepare();
void on_fork_parent();
void on_fork_child();

class Generator {
 public:
  Generator() : rng_(seed()) { pthread_atfork(&on_fork_prepare, &on_fork_parent, &on_fork_child); }

  // A forked child starts with a copy of the generator: the same random
  // state and counter as its parent, which would give both processes the
  // same ids within one millisecond. The fork holds the lock, so the copy is
  // consistent, and the child draws a fresh seed and counter before it goes
  // on.
  void before_fork() { mutex_.lock(); }
  void after_fork_in_parent() { mutex_.unlock(); }
  void after_fork_in_child() {
    rng_.seed(seed());
    counter_ = rng_() & (kCounterMax >> 1);
    mutex_.unlock();
  }

  std::array<std::uint8_t, 16> next() {
    std::uint64_t timestamp = 0;
    std::uint64_t counter = 0;
    std::uint32_t tail = 0;
    {
      std::lock_guard lock(mutex_);
      auto now = static_cast<std::uint64_t>(now_ms());
      if (now > kTimestampMax) now = kTimestampMax;
      if (now > last_ms_) {
        last_ms_ = now;
        counter_ = rng_() & (kCounterMax >> 1);
      } else if (counter_ < kCounterMax) {
        // Same millisecond, or the clock stepped back: keep the order.
        ++counter_;
      } else {
        ++last_ms_;
        counter_ = rng_() & (kCounterMax >> 1);
      }
      timestamp = last_ms_;
      counter = counter_;
      tail = static_cast<std::uint32_t>(rng_());
    }

    const std::uint64_t high = (timestamp << 16) | (std::uint64_t{0x7} << 12) | (counter >> 30);
    const std::uint64_t low =
        (std::uint64_t{0x2} << 62) | ((counter & ((std::uint64_t{1} << 30) - 1)) << 32) | tail;
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
      bytes[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
    return bytes;
  }

 private:
  static std::uint64_t seed() {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device() ^ static_cast<std::uint64_t>(monotonic_ns());
  }

  std::mutex mutex_;
  std::mt19937_64 rng_;
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
};

Generator& generator() {
  static Generator instance;
  return instance;
}

// Built, and its fork handlers installed, as the library loads, before any
// thread of ours can ask for an id: built by a process's first id instead,
// a fork meanwhile would copy its guard "in progress" into the child, whose
// first id would then wait for ever.
[[maybe_unused]] Generator& built_at_load = generator();

// Storage work inside the fork gate makes ids; the gate closes first, or a
// thread inside could wait for the lock held here while the fork waits for
// the thread.
void on_fork_prepare() {
  util::ForkGate::close_for_fork();
  generator().before_fork();
}
void on_fork_parent() { generator().after_fork_in_parent(); }
void on_fork_child() { generator().after_fork_in_child(); }

}  // namespace

std::string uuid_v7() {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto bytes = generator().next();
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xf]);
  }
  return text;
}

}  // namespace drovek
