#include "support/fork_handler_hold.hpp"

#include <atomic>
#include <thread>

// What the C library's pthread_atfork hands its handlers to, with the
// calling module's handle.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso_handle);
extern "C" void* __dso_handle;

namespace drovek::testing::fork_handler_hold {
namespace {

std::atomic<bool> armed{false};
std::atomic<bool> waiting{false};
std::atomic<bool> released{false};

}  // namespace

void arm() {
  released = false;
  armed = true;
}

bool holding() { return waiting; }

void release() {
  released = true;
  armed = false;
}

}  // namespace drovek::testing::fork_handler_hold

// Linked into this program, it takes the place of the C library's for the
// code linked in with it.
extern "C" int pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
  using namespace drovek::testing::fork_handler_hold;
  if (armed.exchange(false)) {
    waiting = true;
    while (!released) std::this_thread::yield();
    waiting = false;
  }
  return __register_atfork(prepare, parent, child, &__dso_handle);
}
