#pragma once
// Holds a thread inside the first construction of a function-local static,
// with the static's guard taken, so that a test can fork at that very
// moment: the child inherits the guard "in progress", and would wait on it
// for ever at its own first use of the static. This program's own
// __cxa_guard_acquire (guard_hold.cpp), linked into one test program only,
// stands in for the C++ runtime's and does the holding; unarmed, it only
// passes the call on.
namespace drovek::testing::guard_hold {

// The next construction of a static that the calling thread begins waits
// inside, guard taken, until release() or until a fork has waited
// `fork_patience_ms` for it (a fork that waits for the held thread, as one
// waits for a thread inside the fork gate, would otherwise never end).
void arm_this_thread();
// Whether a construction is held.
bool holding();
// For the thread about to fork: from now on a held construction gives up
// waiting once the fork has waited long enough.
void forking();
// Lets a held construction go on, and disarms.
void release();

}  // namespace drovek::testing::guard_hold
