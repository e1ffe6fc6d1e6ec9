/*
 * Exposes the worker's result channel to Python as an object with three reporting methods and no
 * constructor of its own here; instances are made from C++ around an existing sender. Each method
 * builds its kind of result, has the claim attached and offers it to the channel without blocking,
 * answering false only when the channel is full. A separate module function, meant for tests,
 * takes the same last step but skips the claim.
 */
#include "python/py_result_sender.hpp"

#include <optional>
#include <string>
#include <vector>

#include "python/bind/class_builder.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/object.hpp"
#include "python/bind/unlisted_function.hpp"

namespace drovek::python {

namespace {

// The reporting methods take the object as const, so the sender is mutable to let them send
// through it.
struct PyResultSender {
  // Sending does not change which channel the object feeds.
  mutable ResultSender sender;
};

// A closed channel answers true: the loop that would finalize the result is
// gone, and a caller told to retry would retry for ever.
bool offer(const PyResultSender& self, scheduler::JobResult result) {
  // The result is moved into the attempt, so after false the caller reports again with its own
  // arguments; nothing is kept here for a later try.
  return self.sender.try_send(std::move(result)) != util::SendStatus::Full;
}

// The claim the job was handed over with, as (owner, token); the result
// carries it back so that its outcome is stored only under it.
ExecutionClaim claim_from(const std::vector<std::string>& claim) {
  // Checked before anything is sent: a list of one or three strings raises ValueError and the
  // channel sees no result.
  if (claim.size() != 2) bind::raise_value_error("claim must be a pair (owner, token)");
  return ExecutionClaim{claim[0], claim[1]};
}

// The claim is set while the result still has its concrete type; the call to offer then converts
// it to the general JobResult. A new kind of result needs a claim member to pass through here.
template <class R>
bool offer_claimed(const PyResultSender& self, R result, const std::vector<std::string>& claim) {
  result.claim = claim_from(claim);
  return offer(self, std::move(result));
}

// A missing result stays nullopt and is thus distinct from a result of zero bytes.
bool try_report_success(const PyResultSender& self, std::string job_id, std::string task_name,
                        std::optional<Bytes> result, std::int64_t wall_time_ns, std::vector<std::string> claim) {
  return offer_claimed(
      self, scheduler::SuccessResult{std::move(job_id), std::move(task_name), std::move(result), wall_time_ns}, claim);
}

// The retry counts and should_retry are passed on as the caller gave them; nothing is decided
// here.
bool try_report_failure(const PyResultSender& self, std::string job_id, std::string task_name, std::string error,
                        std::int32_t retry_count, std::int32_t max_retries, std::int64_t wall_time_ns,
                        bool should_retry, bool timed_out, std::vector<std::string> claim) {
  return offer_claimed(self,
                       scheduler::FailureResult{std::move(job_id), std::move(task_name), std::move(error), retry_count,
                                                max_retries, wall_time_ns, should_retry, timed_out},
                       claim);
}

bool try_report_cancelled(const PyResultSender& self, std::string job_id, std::string task_name,
                          std::int64_t wall_time_ns, std::vector<std::string> claim) {
  return offer_claimed(self, scheduler::CancelledResult{std::move(job_id), std::move(task_name), wall_time_ns}, claim);
}

// A plain C function, so it unpacks its arguments by hand: the count and the sender's type are
// checked before the macros and object_of, which do no checking of their own, touch them.
PyObject* report_without_claim(PyObject*, PyObject* args) {
  return bind::guarded([args] {
    if (PyTuple_GET_SIZE(args) != 3) bind::raise_type_error("expected (sender, job_id, task_name)");
    PyObject* sender = PyTuple_GET_ITEM(args, 0);
    if (!PyObject_TypeCheck(sender, py_result_sender_type())) bind::raise_type_error("expected a PyResultSender");
    auto& object = bind::object_of<PyResultSender>(sender);
    // Held until the offer is done, as the object's value is used in place and not copied.
    bind::SharedBorrow borrow(object.borrow);
    // Its claim is left as the type's default because offer_claimed is bypassed; there is no
    // result value and the wall time is 0.
    scheduler::SuccessResult success{bind::from_py<std::string>(PyTuple_GET_ITEM(args, 1)),
                                     bind::from_py<std::string>(PyTuple_GET_ITEM(args, 2)), std::nullopt, 0};
    // release() gives up the new reference to the interpreter, which owns what the function
    // returns.
    return bind::to_py(offer(object.value, std::move(success))).release();
  });
}

// Needs static storage, since CPython's function object keeps a pointer to the definition instead
// of copying it.
PyMethodDef g_report_without_claim = {"_report_without_claim_for_tests", &report_without_claim, METH_VARARGS,
                                      nullptr};

}  // namespace

// Builds the type on first use and then returns the same pointer, on which the type check above
// depends: a second type would refuse senders made with the first. The test and the assignment
// have no lock of their own, so callers hold the interpreter lock.
PyTypeObject* py_result_sender_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    type = bind::ClassBuilder<PyResultSender>(
               "PyResultSender",
               "Sender through which the Python package's asynchronous task executor pushes\n"
               "job results into the same bounded result channel that synchronous tasks use.\n\n"
               "Asynchronous callers must use only the three non-blocking `try_report_*`\n"
               "methods: a blocking report made while holding the interpreter lock on the\n"
               "event-loop thread could wait forever, since the channel is drained by a\n"
               "thread that needs that lock.")
               .method<&try_report_success>(
                   "try_report_success($self, job_id, task_name, result, wall_time_ns, claim)\n--\n\n"
                   "Report a successful task execution. `false` means \"channel full, retry\".\n"
                   "`claim` is the (owner, token) the job was submitted with: its outcome is\n"
                   "stored only while the job still runs under it.")
               .method<&try_report_failure>(
                   "try_report_failure($self, job_id, task_name, error, retry_count, max_retries, wall_time_ns, "
                   "should_retry, timed_out, claim)\n--\n\n"
                   "Report a failed task execution. `false` means \"channel full, retry\".\n"
                   "`timed_out` marks a task stopped at its job's time-out.")
               .method<&try_report_cancelled>(
                   "try_report_cancelled($self, job_id, task_name, wall_time_ns, claim)\n--\n\n"
                   "Report a cancelled task. `false` means \"channel full, retry\".")
               .build();
  }
  return type;
}

// The instance takes over the sender, and its methods use that one for as long as the object
// lives.
bind::Ref create_py_result_sender(ResultSender sender) {
  return bind::create_instance(py_result_sender_type(), PyResultSender{std::move(sender)});
}

void add_result_sender_test_hook(PyObject* module) {
  bind::add_unlisted_function(module, &g_report_without_claim);
}

}  // namespace drovek::python
