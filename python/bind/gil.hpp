#pragma once
// Releasing the interpreter lock around blocking native work. The lock is
// taken back on every path out, exceptions included, before any Python
// object is touched again; a thread that would take it back once the
// interpreter is ending stops there instead (interpreter_end.hpp).
#include "python/bind/python.hpp"

#include <utility>

#include "python/bind/errors.hpp"
#include "python/bind/interpreter_end.hpp"

namespace drovek::bind {

class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { take_gil_back(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` without the interpreter lock; `work` must not touch Python objects.
template <class Work>
decltype(auto) without_gil(Work&& work) {
  GilReleased released;
  return std::forward<Work>(work)();
}

// Runs a storage call without the interpreter lock and unwraps its Result or
// Status once the lock is back, so a failure raises as `unwrap` does. The
// call may wait long on a store that someone else holds locked; the other
// Python threads of the process run on meanwhile, and when that someone is
// one of them, it can finish and let go instead of waiting for us forever.
template <class Work>
decltype(auto) unwrap_without_gil(Work&& work) {
  return unwrap(without_gil(std::forward<Work>(work)));
}

}  // namespace drovek::bind
