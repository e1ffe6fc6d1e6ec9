#pragma once
#include "python/bind/python.hpp"

namespace drovek::python {

// The PyQueue class, created on first use and kept for the process.
PyTypeObject* py_queue_type();

}  // namespace drovek::python
