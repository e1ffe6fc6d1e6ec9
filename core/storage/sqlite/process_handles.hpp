#pragma once
// The SQLite handles that this process's connections hold, kept so that a
// forked child can let go of its parent's before it opens its own.
//
// SQLite keeps a database file's locks per process, in state that every
// handle to the file in the process shares: a new handle finds the file
// already locked "by this process" and takes no lock of its own. In a child
// those locks are its parent's, held in the parent and not in the child,
// so a handle the child opened beside inherited ones would use the file
// without the locks that keep a closing process from removing the
// write-ahead log under it. The first handle a child opens therefore closes
// every inherited one first: with no checkpoint on close, which is the only
// step of a close that takes a lock or writes, so nothing of the parent's
// is touched. The fork gate (util/fork_gate.hpp) sees to it that none was
// in use at the fork; one that was (inside a transaction) is left open and
// never used.
//
// A fork also takes SQLite's process-wide locks (process_handles.cpp), so
// that none is copied held by a thread the child does not have.
#include <sqlite3.h>

namespace drovek::sqlite::process_handles {

// Called before every open, inside the fork gate: in a process other than
// the one that noted the handles, closes them all as above and forgets them.
void let_go_of_inherited();
// A handle this process opened, and one it is about to close; inside the
// fork gate.
void opened(sqlite3* db);
void closing(sqlite3* db);

}  // namespace drovek::sqlite::process_handles
