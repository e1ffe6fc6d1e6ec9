#pragma once
// The frames a child writes about a running job besides its outcome: its
// progress and its task-log lines. They go to the pool's side channel, or
// nowhere when it has none.
//
// Kept free of the interpreter and of processes, so that it can be tested
// on its own.
#include <optional>

#include "core/protocol/frame.hpp"
#include "core/worker/side_channel.hpp"

namespace drovek::python::prefork {

// Consumes a progress or task-log frame, handing it to the side channel
// installed at this moment; gives any other frame back. A task log's extra
// text is its payload, with each invalid UTF-8 sequence replaced by U+FFFD;
// it has none when the frame announces no `extra_len`.
std::optional<protocol::ExecutorFrame> route_child_side_frame(const worker::SideChannelSlot& slot,
                                                              protocol::ExecutorFrame frame);

}  // namespace drovek::python::prefork
