#pragma once
// PyJobPermit: one slot of the native pool's coroutine permits, held by the
// coroutine it admitted and given back by `release` or when freed.
#include "python/bind/python.hpp"

#include "python/bind/ref.hpp"
#include "python/native_async/permit_pool.hpp"

namespace drovek::python {

PyTypeObject* py_job_permit_type();

// Needs the interpreter lock. On failure the permit is back in its pool
// before the error is thrown.
bind::Ref create_py_job_permit(Permit permit);

}  // namespace drovek::python
