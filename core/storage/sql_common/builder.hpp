#pragma once
// The statement builder: one neutral description of a statement renders the
// PostgreSQL and the SQLite text with its binds. Identifiers are quoted by
// the builder ("t" / `t`, quote characters doubled), columns are written
// with their table, and every value travels as a bind typed after its
// column ($1, $2 ... on PostgreSQL, ? on SQLite, numbered in text order).
//
//   namespace s = drovek::schema;
//   using namespace drovek::sql;
//
//   SqlStatement q = Select(s::jobs::table)
//                        .column(s::jobs::id).column(s::jobs::status)
//                        .where(eq(s::jobs::queue, "default"))
//                        .where(in_list(s::jobs::status, {JobStatus::Pending, JobStatus::Running}))
//                        .order_by(desc(s::jobs::created_at))
//                        .limit(10)
//                        .render(dialect);
//   // PostgreSQL: SELECT "jobs"."id", "jobs"."status" FROM "jobs"
//   //   WHERE (("jobs"."queue" = $1) AND ("jobs"."status" = ANY($2)))
//   //   ORDER BY "jobs"."created_at" DESC LIMIT $3
//
//   Result<SqlStatement> u = Update(s::jobs::table)
//                                .set(s::assign(s::jobs::status, JobStatus::Running))
//                                .set(s::assign_nullable(s::jobs::error, std::nullopt))   // binds NULL
//                                .set(s::assign_optional(s::jobs::notes, std::nullopt))   // left out
//                                .where(eq(s::jobs::id, id))
//                                .render(dialect);
//
//   SqlStatement i = Insert(s::topics::table)
//                        .row(InsertRow().set(s::topics::name, "t")
//                                        .set_optional(s::topics::retention_ms, std::nullopt))  // DEFAULT / left out
//                        .on_conflict_do_update({s::topics::name}, {s::assign(s::topics::mode, "log")})
//                        .render(dialect);
//
//   SqlStatement d = Delete(s::jobs::table).where(eq(s::jobs::id, id)).render(dialect);
//
// Conditions: eq ne lt le gt ge (against a bind), eq_column, is_null,
// is_not_null, in_list, not_in_list, like, &&, ||, !; `Composed` joins
// optional parts left to right. Several-row inserts: Insert::render_batch
// with run_insert_batch (batch.hpp). The concrete statements of the
// backends are functions named after them, in jobs_*.hpp and the like.
#include "core/storage/schema/assignment.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/batch.hpp"
#include "core/storage/sql_common/condition.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"
#include "core/storage/sql_common/update.hpp"
