#pragma once
// Which threads of this process are ours, told by their kernel ids.
//
// A child forked from a thread other than the main one ends once that
// thread has ended and only threads of ours are left
// (core/util/forked_thread_end.hpp). Names cannot tell which those are: a
// thread inherits the name of the thread that started it, so that an
// application's thread started from one of ours would pass for ours, and a
// thread of ours carries its own name only once it has been given it. So
// every thread of ours enters this registry as its first step and leaves
// it as its last: a native one through an OurThreadMark on its stack
// (start_our_thread wraps a body in one), a Python one through
// drovek/our_threads.py. A thread of ours not yet, or no longer, in the
// registry, as it starts or ends, passes for another's for that moment.
//
// The registry is a fixed table of atomic ids: nothing in it is built at a
// first use or held under a lock that a fork could copy half-done. A fork's
// child starts it empty, since none of the parent's threads exist there.
#include <sys/types.h>

#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/util/thread_signals.hpp"

namespace drovek::util {

// The calling thread is ours while the mark lives.
class OurThreadMark {
 public:
  OurThreadMark();
  ~OurThreadMark();
  OurThreadMark(const OurThreadMark&) = delete;
  OurThreadMark& operator=(const OurThreadMark&) = delete;

 private:
  pid_t id_;
};

// For a thread whose time as ours is not one scope (a Python thread's
// run): each enter is undone by one leave, on the same thread.
void enter_our_threads();
void leave_our_threads();

// Whether the thread of kernel id `id` is ours now.
bool is_our_thread(pid_t id);

// Whether any thread of ours has run in this process since it started or
// was forked.
bool our_threads_started();

// A std::thread that runs `body(arguments...)` as a thread of ours, the
// asynchronous signals blocked from its first instruction
// (core/util/thread_signals.hpp).
template <class Body, class... Arguments>
std::thread start_our_thread(Body&& body, Arguments&&... arguments) {
  const sigset_t application = application_signals();
  // The new thread starts with the mask of the one that starts it.
  const AsyncSignalsBlocked blocked;
  return std::thread(
      [body = std::forward<Body>(body), application](auto&&... passed) mutable {
        const OurThreadMark ours;
        note_application_signals(application);
        body(std::forward<decltype(passed)>(passed)...);
      },
      std::forward<Arguments>(arguments)...);
}

// The same as a std::jthread: `body` takes the thread's stop_token, or
// nothing.
template <class Body>
std::jthread start_our_jthread(Body&& body) {
  const sigset_t application = application_signals();
  const AsyncSignalsBlocked blocked;
  return std::jthread([body = std::forward<Body>(body), application](std::stop_token stop) mutable {
    const OurThreadMark ours;
    note_application_signals(application);
    if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
      body(std::move(stop));
    } else {
      body();
    }
  });
}

// `body` made a body for std::async(launch::async | launch::deferred): run
// on a thread of its own it is ours there, deferred to the caller's thread
// it is whoever's that thread is.
template <class Body>
auto ours_where_async(Body&& body) {
  return [body = std::forward<Body>(body), starting = std::this_thread::get_id(),
          application = application_signals()]() mutable {
    std::optional<OurThreadMark> ours;
    std::optional<AsyncSignalsBlocked> blocked;
    if (std::this_thread::get_id() != starting) {
      ours.emplace();
      blocked.emplace();
      note_application_signals(application);
    }
    return body();
  };
}

}  // namespace drovek::util
