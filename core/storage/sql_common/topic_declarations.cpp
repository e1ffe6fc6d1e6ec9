/*
 * Builds the statements that declare a log topic and read declarations back. Both reads select the
 * schema's full column list, which topic_from_row expects.
 */
#include "core/storage/sql_common/topic_declarations.hpp"

#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {
namespace t = schema::topics;
}  // namespace

SqlStatement upsert_topics(SqlDialect dialect, const std::string& name, std::optional<std::int64_t> retention_ms,
                           std::int64_t created_at) {
  const std::string_view log = topic_mode_text(TopicMode::Log);
  // On a conflict only mode and retention are assigned, so created_at keeps its first value.
  // Declaring with a retention of 60000 and then with none leaves NULL, since the absent value is
  // assigned too, not skipped.
  return Insert(t::table)
      .row(InsertRow()
               .set(t::name, name)
               .set(t::mode, log)
               .set_optional(t::retention_ms, schema::opt(retention_ms))
               .set(t::created_at, created_at))
      .on_conflict_do_update({t::name},
                             {schema::assign(t::mode, log),
                              schema::assign_nullable(t::retention_ms, schema::opt(retention_ms))})
      .render(dialect);
}

SqlStatement select_topics(SqlDialect dialect) { return Select(t::table).columns(t::columns).render(dialect); }

SqlStatement select_topics_by_name(SqlDialect dialect, const std::string& name) {
  return Select(t::table).columns(t::columns).where(eq(t::name, name)).limit(1).render(dialect);
}

}  // namespace drovek::sql
