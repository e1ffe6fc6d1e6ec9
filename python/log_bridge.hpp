#pragma once
// Forwards the core's log records to Python's logging module, under the
// logger named after the record's target with "::" written as ".".
#include <string_view>

#include "core/log.hpp"

namespace drovek::python {

// Installs the bridge once for the process; later calls do nothing. Needs
// the interpreter lock. Throws (an internal failure) when Python's logging
// cannot be set up.
void install_log_bridge();

// Hands Python's logging every record core threads logged before the call,
// so that what the caller logs or prints next comes after them. Needs the
// interpreter lock; does nothing while no bridge is installed.
void flush_core_log();

// Whether Python's logger for `target` would handle a record of `level`;
// false while no bridge is installed. Needs the interpreter lock. A record
// that no handler wants then costs neither its formatting nor a trip to the
// delivery thread.
bool log_enabled(log::Level level, std::string_view target);

}  // namespace drovek::python
