#pragma once
// What run_worker does with the progress and task-log lines that prefork
// children report: stores them as a task running on the native pool would,
// through the queue's own calls, under the queue's namespace. The children
// of a worker share its store, so no scheduler stands between them.
#include <memory>
#include <optional>
#include <string>

#include "core/storage/backend.hpp"
#include "core/worker/side_channel.hpp"

namespace drovek::python {

// Runs on the pool's reader threads, without the interpreter lock. A write
// that fails is logged and dropped: a reader that stopped for it would stop
// reading its child's outcomes too.
std::shared_ptr<worker::SideChannel> store_side_channel(StorageBackend backend, std::optional<std::string> namespace_);

}  // namespace drovek::python
