/*
 * Reads the package's Python objects through the C API, so the interpreter lock must be held. Both
 * functions look up the package's current `_queue_ref`, which may be None.
 */
#include "python/worker/package_calls.hpp"

#include "python/bind/convert.hpp"
#include "python/bind/errors.hpp"
#include "python/native_async/py_calls.hpp"
#include "python/py_result_sender.hpp"

namespace drovek::python {

bind::Ref retry_filter_snapshot() {
  bind::Ref snapshot = bind::check(PyDict_New());
  bind::Ref queue = import_attr("drovek.context", "_queue_ref");
  if (queue.get() == Py_None) return snapshot;
  bind::Ref filters = bind::Ref::steal(PyObject_GetAttrString(queue.get(), "_task_retry_filters"));
  // A failed lookup leaves a Python exception set; it must be cleared before returning normally,
  // or it would surface in a later, unrelated call.
  if (!filters) {
    PyErr_Clear();
    return snapshot;
  }
  if (!PyDict_Check(filters.get())) {
    bind::raise_type_error("_task_retry_filters must be a dict, got '" + bind::type_name(filters.get()) + "'");
  }
  // The copy is shallow: entries added to the package's dict later do not show here, but the
  // filter objects themselves are shared.
  bind::check_status(PyDict_Update(snapshot.get(), filters.get()));
  return snapshot;
}

bind::Ref start_async_executor(ResultSender results, PyObject* task_registry, std::int32_t concurrency) {
  bind::Ref sender = create_py_result_sender(std::move(results));
  bind::Ref executor_class = import_attr("drovek.async_support.executor", "AsyncTaskExecutor");
  // Passed on even when it is None, unlike above, where None ends the lookup.
  bind::Ref queue = import_attr("drovek.context", "_queue_ref");
  bind::Ref limit = bind::to_py(concurrency);
  bind::Ref executor = bind::check(bind::calling_python([&] {
    return PyObject_CallFunctionObjArgs(executor_class.get(), sender.get(), task_registry, queue.get(), limit.get(),
                                        nullptr);
  }));
  // Only a raised error matters here; the value `start` returns is dropped.
  bind::check(bind::calling_python([&] { return PyObject_CallMethod(executor.get(), "start", nullptr); }));
  return executor;
}

}  // namespace drovek::python
