/*
 * Puts a pool into a queue's slot whose one working operation is cancel, which forwards the job id
 * to a Python callable. The module function checks its arguments, borrows the queue and stores the
 * listener; later cancellations reach it through that slot. Both the call and the final release
 * touch Python objects, so each takes the interpreter lock for itself, whichever thread it runs
 * on.
 */
#include "python/py_queue/pool_test_hook.hpp"

#include <memory>
#include <string>

#include "python/bind/interpreter_end.hpp"
#include "python/bind/object.hpp"
#include "python/bind/unlisted_function.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/py_queue_type.hpp"

namespace drovek::python {

namespace {

class CancelListener final : public ExecutionPool {
 public:
  explicit CancelListener(bind::Ref callback) : callback_(std::move(callback)) {}
  // The slot may drop its handle on a worker thread without the interpreter lock.
  ~CancelListener() override {
    PyGILState_STATE state = bind::ensure_gil();
    // Cleared here, while the lock is held. Left to the member's own destruction, the reference
    // would be dropped after PyGILState_Release.
    callback_ = bind::Ref();
    PyGILState_Release(state);
  }

  std::function<void()> start(DispatchReceiver, ResultSender) override {
    return [] {};
  }
  bool stop() override { return false; }
  std::size_t running_jobs() override { return 0; }
  void abandon_running() override {}
  void cancel(const std::string& job_id) override {
    PyGILState_STATE state = bind::ensure_gil();
    PyObject* result = PyObject_CallFunction(callback_.get(), "s#", job_id.data(), static_cast<Py_ssize_t>(job_id.size()));
    // cancel returns nothing, so an exception from the callback is reported as unraisable and
    // cleared instead of staying pending on this thread.
    if (result == nullptr) PyErr_WriteUnraisable(callback_.get());
    Py_XDECREF(result);
    PyGILState_Release(state);
  }

 private:
  bind::Ref callback_;
};

PyObject* attach_cancel_listener(PyObject*, PyObject* args) {
  return bind::guarded([args] {
    // PyTuple_GET_ITEM does no bounds check, so the count has to be verified first.
    if (PyTuple_GET_SIZE(args) != 2) bind::raise_type_error("expected (queue, callback)");
    PyObject* queue = PyTuple_GET_ITEM(args, 0);
    if (!PyObject_TypeCheck(queue, py_queue_type())) bind::raise_type_error("expected a PyQueue");
    auto& object = bind::object_of<PyQueue>(queue);
    bind::SharedBorrow borrow(object.borrow);
    object.value.active_pool->own().set(std::make_shared<CancelListener>(bind::Ref::borrow(PyTuple_GET_ITEM(args, 1))));
    Py_RETURN_NONE;
  });
}

PyMethodDef g_definition = {"_attach_cancel_listener_for_tests", &attach_cancel_listener, METH_VARARGS, nullptr};

}  // namespace

void add_pool_test_hook(PyObject* module) {
  bind::add_unlisted_function(module, &g_definition);
}

}  // namespace drovek::python
