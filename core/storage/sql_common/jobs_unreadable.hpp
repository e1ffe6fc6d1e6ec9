#pragma once
// Job rows that SQLite holds with values of the wrong type. SQLite keeps a
// type per value, so a row written by other hands may hold a blob where an
// id belongs or text where a status, a due time or a queue name belongs.
// No claim takes such a row, and one whose id is not text is out of reach
// of every statement that names a job by its id: such rows are found and
// addressed by their rowid. SQLite only; PostgreSQL's columns keep their
// types.
#include <cstdint>
#include <string>

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// The row's own address, which holds whatever its id holds.
inline constexpr schema::ColumnDecl kJobRowId{schema::jobs::kName, "rowid", schema::decl::kBigInt,
                                               schema::decl::kNotNull};

// Rows of `queue` whose status is no job status (text sorts after every
// number, so a status stored as text is above 5), and rows of any queue
// whose queue is stored as a blob (blobs sort after all text): index
// ranges that hold only such rows, so finding none costs two seeks. The
// job listing columns, then the rowid.
SqlStatement select_jobs_unreadable(const std::string& queue, std::int64_t limit);
// The whole row (the job columns) at `rowid`.
SqlStatement select_jobs_by_rowid(std::int64_t rowid);
SqlStatement delete_jobs_by_rowid(std::int64_t rowid);

}  // namespace drovek::sql
