#pragma once
// Job rows a claim cannot take: on SQLite, because it holds a value of
// theirs with the wrong type (sql_common/jobs_unreadable.hpp); on
// PostgreSQL, because the server cannot send them. A claim that meets one
// sets it aside once, in its own transaction: the row moves to the dead
// letters, where an operator sees it, with an ERROR that names it and why
// (a SQLite row, read whole, may be sent again; a PostgreSQL row that
// could not be read back may not: reruns.hpp); the job ends Dead in the
// archive, as a dead-lettered job does, and the jobs waiting on it fail as
// its dependents do; the claim goes on with the other jobs. Left in
// place, a row whose id is not text would be read by every claim again and
// again, and one whose status, due time or queue is not what it should be
// would wait for ever as a job nobody takes.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/sql/connection.hpp"

namespace drovek::sql_ops {

// A row to set aside: its address and why.
struct UnreadableRow {
  std::int64_t rowid;
  std::string why;
};

// A claim candidate (the job listing columns, then the rowid) that cannot
// be claimed; none for a row that reads as it should, and always none on
// PostgreSQL.
std::optional<UnreadableRow> unclaimable_candidate(const sql::Row& row);

Status set_aside_row(sql::Connection& connection, const UnreadableRow& row, std::int64_t now);

// On SQLite, sets aside the rows of `queue` whose status is no job status
// and the rows of any queue whose queue is not text; nothing on PostgreSQL.
Status set_aside_unreadable(sql::Connection& connection, const std::string& queue, std::int64_t now);

// On PostgreSQL, after a claim failed because a row could not be sent
// (`sql::Connection::is_unsendable_row`: a value too big for the server to
// give back, written before the store refused such values, or one it finds
// damaged): reads each of the first `wanted` candidates of the claim whole,
// each in a savepoint, and sets aside those that fail so, in one
// transaction. Their dead letters keep everything but the bytes, which
// cannot be read; the error says why. Without that, every claim of the
// queue would fail on the row, and the jobs behind it wait for good.
Status set_aside_unsendable(sql::Connection& connection, const std::string& queue, std::int64_t now,
                            const std::optional<std::string>& namespace_, std::int64_t wanted, bool newest_first);

}  // namespace drovek::sql_ops
