#pragma once
// PyResultSender: how the package's asynchronous executor reports coroutine
// jobs into the worker's result channel, without ever waiting.
#include "python/bind/python.hpp"

#include "python/bind/ref.hpp"
#include "python/execution_pool.hpp"

namespace drovek::python {

PyTypeObject* py_result_sender_type();

// Needs the interpreter lock; on failure the sender is dropped.
bind::Ref create_py_result_sender(ResultSender sender);

}  // namespace drovek::python
