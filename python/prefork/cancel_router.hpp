#pragma once
// Passes each cancellation request on to the child that holds the job, as
// a cancel frame; the child answers with the job's outcome.
#include <memory>
#include <string>
#include <thread>

#include "core/util/channel.hpp"
#include "python/prefork/run_state.hpp"

namespace drovek::python::prefork {

// Room for requests not yet passed on; a request beyond it is dropped.
inline constexpr std::size_t kCancelChannelCapacity = 1024;

// Ends once the request channel has closed and is empty. Throws
// std::system_error when the thread cannot be made.
std::thread spawn_cancel_router(util::Receiver<std::string> requests, std::shared_ptr<RunState> run);

}  // namespace drovek::python::prefork
