#pragma once
// Releasing the interpreter lock around blocking native work. The lock is
// taken back on every path out, exceptions included, before any Python
// object is touched again.
#include "python/bind/python.hpp"

#include <utility>

namespace drovek::bind {

class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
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

}  // namespace drovek::bind
