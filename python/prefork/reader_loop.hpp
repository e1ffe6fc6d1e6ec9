#pragma once
// The thread that reads every frame one start of a child writes after its
// handshake: it forwards its results, and its progress and task logs to the
// pool's side channel.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/protocol/stream.hpp"
#include "python/prefork/run_state.hpp"

namespace drovek::python::prefork {

// Returns when the child's output ends or cannot be read (the child is then
// killed so that the dispatcher restarts it, and the job it held is
// reported lost) or when the result channel has closed.
void prefork_reader_loop(std::size_t child, std::uint64_t generation, std::unique_ptr<protocol::BufferedReader> reader,
                         std::shared_ptr<RunState> run);

}  // namespace drovek::python::prefork
