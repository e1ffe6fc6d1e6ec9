// PyQueue.min_contract and set_min_contract: reading and writing the storage
// contract floor that every opening queue checks.
#include "python/bind/gil.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/worker/contract_level.hpp"

namespace drovek::python {

namespace {

std::uint32_t min_contract(const PyQueue& queue) {
  return bind::unwrap_without_gil([&] { return read_min_sdk_contract(queue.backend); });
}

// Every failure is a ValueError: a refused level is a bad argument, and a
// failed write leaves the floor as it was, just the same.
void set_min_contract(const PyQueue& queue, std::uint32_t level) {
  Status written = bind::without_gil([&] { return write_min_sdk_contract(queue.backend, level); });
  if (!written) bind::raise_value_error(written.error().to_string());
}

}  // namespace

void add_contract_methods(QueueClass& queue_class) {
  queue_class
      .method<&min_contract>(
          "min_contract($self)\n--\n\n"
          "The lowest contract level a process may speak and still open this\n"
          "storage: a process whose build speaks a lower one is refused as it\n"
          "opens the store, with an error that names both levels.")
      .method<&set_min_contract>(
          "set_min_contract($self, level)\n--\n\n"
          "Raise or lower that floor. Rejects a level this build does not itself\n"
          "speak, which would lock the caller out of its own storage.");
}

}  // namespace drovek::python
