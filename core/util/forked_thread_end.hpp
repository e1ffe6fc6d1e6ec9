#pragma once
// A child forked from a thread other than the main one holds that thread
// alone, and ends, as in any program, once it has ended and no other
// thread is left: the C library ends a process with 0 as its last thread
// exits. A child that used a queue there also runs threads of ours, which
// its first uses started (a pool's, the log bridge's): they must not keep
// it running for good. So the fork's child handler gives the forking thread
// a thread-specific value, whose destructor the C library runs as that
// thread exits, however it was started (by threading, by a C extension, by
// us) and however it ends (a return from its start routine, or
// pthread_exit), before it looks whether it was the last one. There the
// process ends with 0 once every other thread is ours
// (core/util/our_threads.hpp), with C's standard streams flushed, as an exit
// would; and the thread ends as it would have when it was the last one.
// A thread of the application's, or of another library's, keeps the
// process as long as it runs, as in any program: the destructor looks
// again, a few milliseconds apart at first and a tenth of a second at
// most, until none is left. A thread of ours that is not yet, or no longer,
// known as ours only delays the end by as much.
//
// Where the process cannot list its threads (no /proc), the thread ends as
// it would have, silently.
namespace drovek::util {

// Installs the fork handlers, once per process; later calls do nothing.
void end_forked_threads_as_programs_do();

}  // namespace drovek::util
