#pragma once
// What run_worker takes from the package at start: the retry filters and
// the asynchronous executor of coroutine tasks.
#include "python/bind/python.hpp"

#include <cstdint>

#include "python/bind/ref.hpp"
#include "python/execution_pool.hpp"

namespace drovek::python {

// A private copy of the package queue's `_task_retry_filters`: empty when
// there is no package queue or the attribute cannot be read; a value that
// is not a dict raises TypeError.
bind::Ref retry_filter_snapshot();

// Builds and starts the package's AsyncTaskExecutor, reporting through a
// new PyResultSender that holds `results`.
bind::Ref start_async_executor(ResultSender results, PyObject* task_registry, std::int32_t concurrency);

}  // namespace drovek::python
