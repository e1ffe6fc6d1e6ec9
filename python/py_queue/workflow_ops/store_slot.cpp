#include "python/py_queue/workflow_ops/store_slot.hpp"

#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"

namespace drovek::python {

namespace {

std::shared_ptr<const workflows::WorkflowStore> offer(WorkflowStoreSlot& slot,
                                                      std::shared_ptr<const workflows::WorkflowStore> store) {
  const std::scoped_lock held(slot.lock);
  if (!slot.store) slot.store = store;
  return store;
}

}  // namespace

std::shared_ptr<const workflows::WorkflowStore> workflow_store(const PyQueue& queue) {
  WorkflowStoreSlot& slot = queue.workflow_store->own();
  {
    const std::scoped_lock held(slot.lock);
    if (slot.store) return slot.store;
  }
  // Building may migrate, and so wait on a store that another process holds
  // locked: the other threads of the interpreter run meanwhile. One thread
  // of the queue builds at a time, so two first calls migrate once.
  return bind::unwrap_without_gil([&]() -> Result<std::shared_ptr<const workflows::WorkflowStore>> {
    const std::scoped_lock building(slot.building);
    {
      const std::scoped_lock held(slot.lock);
      if (slot.store) return slot.store;
    }
    DROVEK_TRY_ASSIGN(auto opened, workflows::open_workflow_store(queue.backend, queue.namespace_, queue.auto_migrate));
    return offer(slot, std::move(opened));
  });
}

std::vector<std::string> migrate_workflow_store(const PyQueue& queue) {
  auto store = bind::unwrap(workflows::open_workflow_store(queue.backend, queue.namespace_, false));
  auto applied = bind::unwrap_without_gil([&] { return store->migrate(); });
  offer(queue.workflow_store->own(), std::move(store));
  return applied;
}

}  // namespace drovek::python
