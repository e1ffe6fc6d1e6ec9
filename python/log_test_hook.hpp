#pragma once
// `_emit_core_log_for_tests(level, target, message, from_native_thread)`:
// emits one record through the core's log facility so the Python tests can
// watch the bridge deliver it. It is not part of `__all__`.
#include "python/bind/python.hpp"

namespace drovek::python {

void add_log_test_hook(PyObject* module);

}  // namespace drovek::python
