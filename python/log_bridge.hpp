#pragma once
// Forwards the core's log records to Python's logging module, under the
// logger named after the record's target with "::" written as ".".
namespace drovek::python {

// Installs the bridge once for the process; later calls do nothing. Needs
// the interpreter lock. Throws (an internal failure) when Python's logging
// cannot be set up.
void install_log_bridge();

}  // namespace drovek::python
