#pragma once
// A Python object shared by threads that hold no interpreter lock of their
// own, such as the pool task and its blocking jobs. Copies are counted
// natively; the last holder takes the lock to drop the Python reference.
#include "python/bind/python.hpp"

#include <memory>

#include "python/bind/interpreter_end.hpp"
#include "python/bind/ref.hpp"

namespace drovek::python {

class SharedPyRef {
 public:
  SharedPyRef() = default;
  // Takes over the reference held by `ref`; needs the interpreter lock.
  explicit SharedPyRef(bind::Ref ref) : object_(ref.release(), &drop) {}

  // The object, borrowed: use only with the interpreter lock held.
  PyObject* get() const { return object_.get(); }

 private:
  static void drop(PyObject* object) {
    if (object == nullptr) return;
    // Past interpreter shutdown there is no lock to take; the process is
    // ending and the object goes with it.
    if (!Py_IsInitialized()) return;
    PyGILState_STATE state = bind::ensure_gil();
    Py_DECREF(object);
    PyGILState_Release(state);
  }

  std::shared_ptr<PyObject> object_;
};

// The interpreter lock for the current scope, from any thread. Python code
// run in the scope goes through bind::calling_python.
class GilHeld {
 public:
  GilHeld() : state_(bind::ensure_gil()) {}
  ~GilHeld() { PyGILState_Release(state_); }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

// Gives a native thread that takes the interpreter lock again and again one
// interpreter thread state for the scope, without holding the lock. Each
// GilHeld inside it reuses that state; without it, every GilHeld would
// create a thread state and its release destroy it again.
class ThreadStateKept {
 public:
  ThreadStateKept() : gil_(bind::ensure_gil()), saved_(PyEval_SaveThread()) {}
  ~ThreadStateKept() {
    bind::take_gil_back(saved_);
    PyGILState_Release(gil_);
  }
  ThreadStateKept(const ThreadStateKept&) = delete;
  ThreadStateKept& operator=(const ThreadStateKept&) = delete;

 private:
  PyGILState_STATE gil_;
  PyThreadState* saved_;
};

}  // namespace drovek::python
