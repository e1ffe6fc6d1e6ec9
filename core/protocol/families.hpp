#pragma once
// The two message families as the generic decoder sees them; the frame
// reads use them directly so that the lenient read can look at a header
// again after its family refused it.
#include "core/protocol/executor_message.hpp"
#include "core/protocol/message_decoding.hpp"
#include "core/protocol/scheduler_message.hpp"

namespace drovek::protocol::header {

const FamilySpec<SchedulerMessage>& scheduler_family();
const FamilySpec<ExecutorMessage>& executor_family();

}  // namespace drovek::protocol::header
