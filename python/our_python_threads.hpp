#pragma once
// `_enter_our_threads(application)` and `_leave_our_threads()`: a Python
// thread of the package's enters the registry of our threads
// (core/util/our_threads.hpp) as its run begins, noting the signals the
// application's code blocks there (`application`, as
// `_application_signals()` gave them to the thread that started it:
// core/util/thread_signals.hpp), and leaves it as its run ends
// (drovek/our_threads.py). `_our_thread_signals()`: the mask such a thread
// starts with when it runs none of the application's code.
// `_our_threads_started()`: whether any thread of ours has run in this
// process since it started or was forked (drovek/thread_forks.py). They
// are not part of `__all__`.
#include "python/bind/python.hpp"

namespace drovek::python {

void add_our_thread_functions(PyObject* module);

}  // namespace drovek::python
