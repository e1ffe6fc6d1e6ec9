#pragma once
// `_start_thread_of_ours_for_tests(seconds)`: starts a thread of ours that
// becomes recognisable as ours only `seconds` after it exists, then lives
// as long as the process, as a pool's thread does. It holds open the moment
// every thread of ours passes through as it starts, so that the tests can
// end a child forked from a thread right then. It is not part of `__all__`.
#include "python/bind/python.hpp"

namespace drovek::python {

void add_thread_test_hook(PyObject* module);

}  // namespace drovek::python
