#include "python/bind/interpreter_end.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "python/bind/errors.hpp"
#include "python/bind/ref.hpp"

namespace drovek::bind {

namespace {

// The thread that runs the interpreter's at-exit hooks, then finalizes it;
// 0 until the hooks run.
std::atomic<unsigned long> g_exiting_thread{0};

PyObject* note_exiting_thread(PyObject*, PyObject*) {
  g_exiting_thread.store(PyThread_get_thread_ident());
  Py_RETURN_NONE;
}

PyMethodDef g_note_exiting_thread = {"_note_interpreter_exit_thread", &note_exiting_thread, METH_NOARGS, nullptr};

}  // namespace

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() || !Py_IsInitialized();
#else
  return _Py_IsFinalizing() || !Py_IsInitialized();
#endif
}

bool interpreter_ended_for_this_thread() noexcept {
  if (!interpreter_finalizing()) return false;
  // Unknown, the finalizing thread could be this one, which must go on: the
  // interpreter itself then ends the others, and they stop where they catch it.
  const unsigned long exiting = g_exiting_thread.load();
  return exiting != 0 && exiting != PyThread_get_thread_ident();
}

void stop_here_for_good() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

void take_gil_back(PyThreadState* state) noexcept {
  if (interpreter_ended_for_this_thread()) stop_here_for_good();
  // Finalization may begin while this thread waits for the lock.
  calling_python([state] { PyEval_RestoreThread(state); });
}

PyGILState_STATE ensure_gil() noexcept {
  // Past finalization there is no interpreter left to make a thread state in.
  if (interpreter_ended_for_this_thread()) stop_here_for_good();
  return calling_python([] { return PyGILState_Ensure(); });
}

void watch_interpreter_end() {
  Ref hook = check(PyCFunction_New(&g_note_exiting_thread, nullptr));
  Ref atexit = check(PyImport_ImportModule("atexit"));
  check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

}  // namespace drovek::bind
