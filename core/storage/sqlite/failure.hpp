#pragma once
// The words of a failure on an SQLite handle. SQLite's own say what it was
// doing ("disk I/O error", "attempt to write a readonly database",
// "unable to open database file") but not which file the operating system
// refused nor why, which is what an operator has to mend.
#include <sqlite3.h>

#include <string>

namespace drovek::sqlite {

// SQLite's account of the last failure on `db`, "message (code N)", with
// the system's reason after it (`system_reason`).
std::string describe_failure(sqlite3* db);

// What follows SQLite's message for the failure `code` on `db`, empty when
// the system's part in it is not known:
// - a file refused for want of a file descriptor: ": Too many open files"
//   (or its like for the whole system);
// - a write refused (an I/O error, a read-only database): ": the file PATH
//   refuses writes: REASON", naming the first of the database's files (the
//   database, then its -wal, -shm and -journal files, then their
//   directory) that the process may not write, with the system's reason;
//   else, for an I/O error, ": REASON" where the system's error number
//   SQLite kept is one that a write fails with.
std::string system_reason(sqlite3* db, int code);

}  // namespace drovek::sqlite
