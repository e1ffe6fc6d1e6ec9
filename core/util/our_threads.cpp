#include "core/util/our_threads.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace drovek::util {
namespace {

// Room for every thread of a large worker at once; a thread of ours that
// finds no room passes for another's, which delays a forked child's end
// for as long as it runs, and nothing else.
constexpr std::size_t kSlots = 4096;

// A thread's id per slot taken, 0 in a free one. Slots are taken lowest
// first, and none at or past `reach` has been taken since the registry was
// last emptied, so a look stops there.
constinit std::array<std::atomic<pid_t>, kSlots> slots{};
constinit std::atomic<std::size_t> reach{0};

void enter(pid_t id) {
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    pid_t free = 0;
    if (!slots[slot].compare_exchange_strong(free, id)) continue;
    std::size_t seen = reach.load();
    while (seen <= slot && !reach.compare_exchange_weak(seen, slot + 1)) {
    }
    return;
  }
}

void leave(pid_t id) {
  const std::size_t end = reach.load();
  for (std::size_t slot = 0; slot < end; ++slot) {
    // Only the thread's own entry: in a fork's child, the forking thread's
    // entry is gone and its id is another, and a slot it held may be
    // another thread's by then.
    pid_t entered = id;
    if (slots[slot].compare_exchange_strong(entered, 0)) return;
  }
}

void empty_in_child() {
  const std::size_t end = reach.load();
  for (std::size_t slot = 0; slot < end; ++slot) slots[slot].store(0, std::memory_order_relaxed);
  reach.store(0);
}

[[maybe_unused]] const int installed = pthread_atfork(nullptr, nullptr, &empty_in_child);

}  // namespace

OurThreadMark::OurThreadMark() : id_(gettid()) { enter(id_); }

OurThreadMark::~OurThreadMark() { leave(id_); }

void enter_our_threads() { enter(gettid()); }

void leave_our_threads() { leave(gettid()); }

bool is_our_thread(pid_t id) {
  const std::size_t end = reach.load();
  for (std::size_t slot = 0; slot < end; ++slot) {
    if (slots[slot].load() == id) return true;
  }
  return false;
}

bool our_threads_started() { return reach.load() > 0; }

}  // namespace drovek::util
