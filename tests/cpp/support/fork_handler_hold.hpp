#pragma once
// Holds a thread inside the call by which it installs fork handlers, so that
// a test can fork at that very moment: whatever the thread was building for
// forks, and installs the handlers of, is then copied into the child half
// built. This program's own pthread_atfork (fork_handler_hold.cpp) stands in
// for the C library's and does the holding; unarmed, it only passes the
// handlers on.
namespace drovek::testing::fork_handler_hold {

// The next call to install fork handlers, from any thread, waits inside
// until release().
void arm();
// Whether a call is waiting.
bool holding();
// Lets a waiting call, and any later one, go on.
void release();

}  // namespace drovek::testing::fork_handler_hold
