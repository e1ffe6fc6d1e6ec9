/*
 * Ties a pool permit to the life of a Python object. The permit is wrapped in a movable holder,
 * which is moved into the new instance; from then on either an explicit release or the holder's
 * destruction returns it, whichever comes first.
 */
#include "python/py_job_permit.hpp"

#include <optional>

#include "python/bind/class_builder.hpp"

namespace drovek::python {

namespace {

struct PyJobPermit {
  std::optional<Permit> permit;

  PyJobPermit(Permit held) : permit(std::move(held)) {}
  // Moving a std::optional leaves the source engaged, so a defaulted move would have the source's
  // destructor give back a moved-from permit. The exchange empties the source, leaving one holder
  // responsible.
  PyJobPermit(PyJobPermit&& other) noexcept : permit(std::exchange(other.permit, std::nullopt)) {}
  PyJobPermit& operator=(PyJobPermit&&) = delete;
  ~PyJobPermit() { give_back(); }

  // The reset makes a repeat call do nothing: after an explicit release, the destructor finds no
  // permit and the slot is returned once.
  void give_back() {
    if (permit) permit->give_back();
    permit.reset();
  }
};

void release(PyJobPermit& self) { self.give_back(); }

}  // namespace

PyTypeObject* py_job_permit_type() {
  // A plain pointer, not a guarded static initializer, for the reason given in py_job_type:
  // building a class may switch threads.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    type = bind::ClassBuilder<PyJobPermit>(
               "PyJobPermit",
               "An async-dispatch slot, held by the Python coroutine that is using it.\n\n"
               "The pool acquires a permit before handing a job to the Python executor, so the\n"
               "number of async jobs in flight stays bounded. The permit has to outlive the\n"
               "`submit_job` call \u2014 dispatch returns as soon as the coroutine is scheduled, long\n"
               "before it runs \u2014 so ownership passes to the coroutine frame itself. CPython then\n"
               "reclaims it on *every* exit path, including the ones that report nothing: an\n"
               "escaping `CancelledError`, a loop stopped mid-flight, or a future dropped before\n"
               "the coroutine ever ran. Releasing from the result-report path instead would leak a\n"
               "slot permanently on each of those.")
               .method<&release>(
                   "release($self)\n--\n\n"
                   "Give the slot back now rather than waiting for the frame to be collected.\n"
                   "Idempotent; dropping the handle does the same thing.")
               .build();
  }
  return type;
}

bind::Ref create_py_job_permit(Permit permit) {
  PyJobPermit value(std::move(permit));
  // A failed creation destroys `value`, which gives the permit back.
  return bind::create_instance(py_job_permit_type(), std::move(value));
}

}  // namespace drovek::python
