#pragma once
// Threads of ours as the interpreter ends. Once the interpreter has begun
// to finalize, it ends every other thread that takes its lock (a call into
// the interpreter that waits for the lock, or Python code that let go of it
// for a moment) with pthread_exit, whatever that thread is doing. Its
// unwinding would run our destructors, which touch Python objects without
// the lock, or meet a frame that lets no exception through and abort the
// whole process. So a thread of ours that would take the lock then stops
// where it is, for good: the process is ending, and its exit status stays
// its own.
#include "python/bind/python.hpp"

#include <cxxabi.h>

#include <utility>

namespace drovek::bind {

// Whether the interpreter is finalizing, or gone.
bool interpreter_finalizing() noexcept;
// The same, for a thread other than the one that finalizes it.
bool interpreter_ended_for_this_thread() noexcept;

// Blocks the calling thread for the rest of the process, deaf to signals,
// which the threads still running take instead.
[[noreturn]] void stop_here_for_good() noexcept;

// PyEval_RestoreThread, or a stop for good once the interpreter is ending.
void take_gil_back(PyThreadState* state) noexcept;
// PyGILState_Ensure, or a stop for good once the interpreter is ending.
PyGILState_STATE ensure_gil() noexcept;

// Runs `call`, one call into Python code (the code may let go of the lock
// and take it back). Should the interpreter end the thread inside it, the
// thread stops here, before any destructor of the caller's runs.
template <class Call>
decltype(auto) calling_python(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (abi::__forced_unwind&) {
    stop_here_for_good();
  }
}

// Notes, from an at-exit hook of the interpreter's, the thread that goes on
// to finalize it: the one thread that still runs Python code once that has
// begun. Needs the interpreter lock; once per process.
void watch_interpreter_end();

}  // namespace drovek::bind
