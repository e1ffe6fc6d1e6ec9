#pragma once
// The workflow store of a queue: built on the queue's first workflow call
// (applying the workflow migrations first on SQL when the queue migrates
// itself), then kept for the queue's life and shared by every call.
#include <memory>
#include <mutex>
#include <vector>

#include "core/workflows/store.hpp"
#include "python/py_queue/py_queue.hpp"

namespace drovek::python {

// Filled once; a store offered to a filled slot is dropped.
struct WorkflowStoreSlot {
  std::mutex lock;
  // Held, without the interpreter lock, while a first call builds the store.
  std::mutex building;
  std::shared_ptr<const workflows::WorkflowStore> store;
};

// The queue's store; a failure to build it raises RuntimeError and leaves
// the slot empty, so the next call tries again, migrations included. Builds
// without the interpreter lock.
std::shared_ptr<const workflows::WorkflowStore> workflow_store(const PyQueue& queue);

// Applies the pending workflow migrations without the interpreter lock;
// the names applied. Raises RuntimeError on failure.
std::vector<std::string> migrate_workflow_store(const PyQueue& queue);

}  // namespace drovek::python
