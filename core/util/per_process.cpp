#include "core/util/per_process.hpp"

#include <pthread.h>

namespace drovek::util::per_process {
namespace {

// Constant-initialized, with its fork handler installed as the library
// loads: a lock built at its first use could be copied into a child half
// built.
constinit pthread_mutex_t first_use = PTHREAD_MUTEX_INITIALIZER;

// A thread of the parent may have held it at the fork.
void after_fork_in_child() {
  pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  first_use = fresh;
}

[[maybe_unused]] const int installed = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

}  // namespace

FirstUse::FirstUse() { pthread_mutex_lock(&first_use); }
FirstUse::~FirstUse() { pthread_mutex_unlock(&first_use); }

}  // namespace drovek::util::per_process
