#include "python/log_bridge.hpp"

#include "python/bind/python.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/log.hpp"
#include "core/util/our_threads.hpp"
#include "core/util/thread_signals.hpp"
#include "core/util/thread_name.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/interpreter_end.hpp"
#include "python/bind/ref.hpp"
#include "python/native_async/shared_ref.hpp"

namespace drovek::python {

namespace {

// Clears the error a logging call raised. A Ctrl-C that arrived while the
// logging code ran surfaced there as KeyboardInterrupt; clearing it would
// lose it, so the interrupt is raised again for the next signal check.
void clear_logging_error() {
  const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
  PyErr_Clear();
  if (interrupted) PyErr_SetInterrupt();
}

struct Record {
  int python_level;
  std::string target;
  std::string message;
};

int python_level_of(log::Level level) {
  switch (level) {
    case log::Level::Debug: return 10;
    case log::Level::Info: return 20;
    case log::Level::Warn: return 30;
    case log::Level::Error: return 40;
    case log::Level::Trace: break;
  }
  return 0;
}

// Core threads log while holding their own locks (a pool's, a channel's).
// Such a thread must never wait for the interpreter lock: a Python thread
// holding that lock may be waiting for the very lock the core thread holds.
// So a thread that already holds the interpreter lock delivers at once, and
// any other thread only queues its record under a short internal mutex; one
// delivery thread takes the interpreter lock on their behalf.
//
// A process starts that thread with the first record queued this way, never
// at a fork: a child forked from a thread other than the main one ends when
// that thread's code returns and no other thread is left. A delivery thread
// started at the fork would abort such a child when it made its thread
// state after the forking thread's was gone ("thread state already
// initialized").
class Bridge {
 public:
  Bridge() {
    bind::Ref logging = bind::check(PyImport_ImportModule("logging"));
    get_logger_ = bind::check(PyObject_GetAttrString(logging.get(), "getLogger"));
    is_enabled_for_ = bind::check(PyUnicode_InternFromString("isEnabledFor"));
    log_ = bind::check(PyUnicode_InternFromString("log"));
  }

  void accept(log::Level level, std::string_view target, std::string_view message) {
    if (level == log::Level::Trace) return;
    // Logging is being torn down then, and once the interpreter is gone,
    // the check of the lock below would answer yes on any thread.
    if (bind::interpreter_finalizing()) return;
    Record record{python_level_of(level), std::string(target), std::string(message)};
    if (PyGILState_Check()) {
      deliver_pending();
      deliver(record);
      return;
    }
    std::lock_guard lock(mutex_);
    // After interpreter exit has begun nobody may take the lock any more.
    if (stopping_) return;
    pending_.push_back(std::move(record));
    if (!delivery_.joinable()) start_delivery();
    wake_.notify_one();
  }

  // Runs in the child of os.fork(), with the interpreter lock held. Only the
  // forking thread lives on there: the delivery thread is gone, and the
  // internal mutex may have been held by a thread that no longer exists. So
  // the synchronisation starts over, the parent's handle is forgotten without
  // a join (joining a thread of another process fails and ends the process),
  // and the records queued before the fork are left to the parent. The
  // child's own delivery thread waits for the child's first queued record.
  void restart_after_fork() {
    new (&mutex_) std::mutex();
    new (&wake_) std::condition_variable();
    new (&pending_) std::deque<Record>();
    new (&idle_) std::condition_variable();
    delivering_ = 0;
    new (&delivery_) std::thread();
  }

  // Runs from atexit, with the interpreter lock held, before the
  // interpreter tears down the logging machinery and the thread states.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (delivery_.joinable()) {
      // The delivery thread may be waiting for the lock this thread holds.
      bind::without_gil([this] { delivery_.join(); });
    }
    deliver_pending();
  }

  // Needs the interpreter lock. Delivers what core threads queued so far,
  // including a batch the delivery thread is still handing to a handler
  // that let go of the interpreter lock; a handler stuck for a second is not
  // waited for longer.
  void flush() {
    deliver_pending();
    // The internal mutex is let go of before the interpreter lock is taken
    // back: a thread holding that lock may be waiting for the mutex.
    const bool settled = bind::without_gil([this] {
      std::unique_lock lock(mutex_);
      return idle_.wait_for(lock, std::chrono::seconds(1), [this] { return delivering_ == 0; });
    });
    if (settled) deliver_pending();
  }

  // Needs the interpreter lock. A logger that cannot answer counts as
  // enabled, so no record is lost to a failing check.
  bool enabled(log::Level level, std::string_view target) {
    PyObject* logger = logger_for(target);
    if (logger == nullptr) {
      clear_logging_error();
      return true;
    }
    bind::Ref number = bind::Ref::steal(PyLong_FromLong(python_level_of(level)));
    PyObject* arguments[] = {logger, number.get()};
    bind::Ref answer;
    if (number) {
      answer = bind::Ref::steal(bind::calling_python([&] {
        return PyObject_VectorcallMethod(is_enabled_for_.get(), arguments, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      }));
    }
    const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (truth < 0) {
      clear_logging_error();
      return true;
    }
    return truth == 1;
  }

 private:
  // Under the internal mutex.
  void start_delivery() {
    try {
      delivery_ = util::start_our_thread([this] { deliver_in_background(); });
      util::name_thread(delivery_, "drovek-log");
    } catch (const std::system_error&) {
      // The record stays queued: a thread holding the interpreter lock
      // delivers it with its own next record or flush, and the next record
      // queued here tries again for a thread.
    }
  }

  void deliver_in_background() {
    // One thread state for the thread's life: making and dropping one per
    // delivery unmaps memory each time, which stalls every other thread of
    // the process.
    const ThreadStateKept thread_state;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      lock.unlock();
      {
        GilHeld gil;
        deliver_pending();
      }
      lock.lock();
    }
  }

  // Needs the interpreter lock, which a handler may let go of while it
  // writes: `delivering_` tells a flush that a batch is still on its way.
  void deliver_pending() {
    std::deque<Record> batch;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return;
      batch.swap(pending_);
      ++delivering_;
    }
    for (const Record& record : batch) deliver(record);
    std::lock_guard lock(mutex_);
    --delivering_;
    idle_.notify_all();
  }

  // Needs the interpreter lock. A failure inside logging must neither reach
  // the core thread nor disturb an exception the caller has already set.
  void deliver(const Record& record) {
    // The handlers are the application's code, on whichever thread delivers
    // the record: a thread of ours, or one parked in run_worker that holds
    // the interpreter lock as it logs.
    const util::ApplicationSignals application;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* logger = logger_for(record.target);
    bind::Ref number = bind::Ref::steal(PyLong_FromLong(record.python_level));
    bind::Ref message = bind::Ref::steal(
        PyUnicode_FromStringAndSize(record.message.data(), static_cast<Py_ssize_t>(record.message.size())));
    if (logger != nullptr && number && message) {
      PyObject* arguments[] = {logger, number.get(), message.get()};
      bind::Ref result = bind::Ref::steal(bind::calling_python([&] {
        return PyObject_VectorcallMethod(log_.get(), arguments, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      }));
    }
    clear_logging_error();
    PyErr_Restore(type, value, traceback);
  }

  // Loggers are looked up once per target; Python's logger keeps its level,
  // so later changes of configuration still apply.
  PyObject* logger_for(std::string_view target) {
    auto found = loggers_.find(target);
    if (found != loggers_.end()) return found->second.get();
    std::string name;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target.compare(i, 2, "::") == 0) {
        name += '.';
        ++i;
      } else {
        name += target[i];
      }
    }
    PyObject* logger = bind::calling_python([&] {
      return PyObject_CallFunction(get_logger_.get(), "s#", name.data(), static_cast<Py_ssize_t>(name.size()));
    });
    if (logger == nullptr) return nullptr;
    return loggers_.emplace(std::string(target), bind::Ref::steal(logger)).first->second.get();
  }

  // Finds a target's logger without first copying the target into a string.
  struct TargetHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view target) const { return std::hash<std::string_view>{}(target); }
  };

  bind::Ref get_logger_;
  bind::Ref is_enabled_for_;
  bind::Ref log_;
  // Touched only with the interpreter lock.
  std::unordered_map<std::string, bind::Ref, TargetHash, std::equal_to<>> loggers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Record> pending_;
  std::condition_variable idle_;
  std::size_t delivering_ = 0;
  bool stopping_ = false;
  std::thread delivery_;
};

// The bridge stays for the life of the process and is deliberately never
// destroyed: core threads may still log during exit, and destroying Python
// references after the interpreter is gone would crash.
Bridge* g_bridge = nullptr;

// The hooks are registered before the bridge is in place; an installation
// that failed on the way leaves them with nothing to do.
PyObject* stop_bridge(PyObject*, PyObject*) {
  if (g_bridge != nullptr) g_bridge->stop();
  Py_RETURN_NONE;
}

PyMethodDef g_stop_definition = {"_stop_core_log_bridge", &stop_bridge, METH_NOARGS, nullptr};

PyObject* restart_bridge_after_fork(PyObject*, PyObject*) {
  if (g_bridge != nullptr) g_bridge->restart_after_fork();
  Py_RETURN_NONE;
}

PyMethodDef g_after_fork_definition = {"_restart_core_log_bridge_after_fork", &restart_bridge_after_fork,
                                       METH_NOARGS, nullptr};

}  // namespace

void flush_core_log() {
  if (g_bridge != nullptr) g_bridge->flush();
}

bool log_enabled(log::Level level, std::string_view target) {
  if (g_bridge == nullptr) return false;
  return g_bridge->enabled(level, target);
}

void install_log_bridge() {
  if (g_bridge != nullptr) return;
  std::unique_ptr<Bridge> owned;
  try {
    owned = std::make_unique<Bridge>();
    bind::Ref stop = bind::check(PyCFunction_New(&g_stop_definition, nullptr));
    bind::Ref atexit = bind::check(PyImport_ImportModule("atexit"));
    bind::Ref registered = bind::check(PyObject_CallMethod(atexit.get(), "register", "O", stop.get()));
    bind::Ref restart = bind::check(PyCFunction_New(&g_after_fork_definition, nullptr));
    bind::Ref os = bind::check(PyImport_ImportModule("os"));
    bind::Ref register_at_fork = bind::check(PyObject_GetAttrString(os.get(), "register_at_fork"));
    bind::Ref no_arguments = bind::check(PyTuple_New(0));
    bind::Ref keywords = bind::check(Py_BuildValue("{s:O}", "after_in_child", restart.get()));
    bind::Ref hooked = bind::check(PyObject_Call(register_at_fork.get(), no_arguments.get(), keywords.get()));
  } catch (const bind::PythonErrorSet&) {
    // The logging configuration calls this; an interpreter whose logging
    // cannot be reached is broken, not a caller's mistake to catch.
    throw std::runtime_error("the log bridge cannot be installed: " + bind::take_error_text());
  }
  Bridge* bridge = owned.release();
  g_bridge = bridge;
  if (!log::install_sink([bridge](log::Level level, std::string_view target, std::string_view message) {
        bridge->accept(level, target, message);
      })) {
    throw std::logic_error("another log sink was installed before the Python bridge");
  }
}

}  // namespace drovek::python
