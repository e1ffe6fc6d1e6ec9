#pragma once
// Starting one prefork child: "<interpreter> -m drovek.prefork <app path>",
// then the handshake (its hello, our hello_ack). A child that cannot load
// the application answers with a failure frame for no job instead of its
// hello. A child that fails any of it is killed and reaped before the error
// is returned.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/protocol/stream.hpp"
#include "python/prefork/child_process.hpp"

namespace drovek::python::prefork {

// How long a child may take to say hello: its interpreter's start and the
// application's import. One that hangs longer is given up.
inline constexpr std::chrono::seconds kHandshakeTimeLimit{30};

// The environment variable that tells a child the process id of the
// process it must not outlive.
inline constexpr const char* kParentPidVariable = "DROVEK_PREFORK_PARENT_PID";

struct ChildHandle {
  std::unique_ptr<protocol::BufferedWriter> writer;
  std::unique_ptr<protocol::BufferedReader> reader;
  ChildProcess process;
};

// The error is the text the pool logs, e.g. "child handshake failed: {}" or
// "child could not load the application: {the child's exception}". Once
// `given_up` is raised, no child is started, and one still in its
// handshake is killed within a moment: a worker stopped as it starts does
// not wait for an application that takes its time to import.
protocol::Expected<ChildHandle, std::string> spawn_child(const std::string& interpreter, const std::string& app_path,
                                                         const std::atomic<bool>& given_up);

}  // namespace drovek::python::prefork
