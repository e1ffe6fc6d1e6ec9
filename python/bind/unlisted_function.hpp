#pragma once
// A module function that is not part of the module's `__all__`: the
// package's own plumbing and the tests' hooks.
#include "python/bind/python.hpp"

#include "python/bind/errors.hpp"
#include "python/bind/ref.hpp"

namespace drovek::bind {

// `definition` must live as long as the module does.
inline void add_unlisted_function(PyObject* module, PyMethodDef* definition) {
  Ref function = check(PyCFunction_New(definition, nullptr));
  check_status(PyObject_SetAttrString(module, definition->ml_name, function.get()));
}

}  // namespace drovek::bind
