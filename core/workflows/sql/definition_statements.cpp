/*
 * Builds the SQL that stores and looks up workflow definitions, rendered for the given dialect and
 * left to the caller to run. The lookups share one select over the table's column list and differ
 * only in condition and ordering.
 */
#include "core/workflows/sql/definition_statements.hpp"

#include "core/storage/sql_common/builder.hpp"
#include "core/workflows/sql/tables.hpp"

namespace drovek::workflows {

namespace {

namespace d = schema::workflow_definitions;
using namespace sql;

Select select_definitions() {
  Select select(d::table);
  select.columns(d::columns);
  return select;
}

}  // namespace

SqlStatement insert_definition_statement(SqlDialect dialect, const WorkflowDefinition& definition,
                                         const std::string& step_metadata) {
  // The DAG is bound as bytes and the step map as the text it arrives in; nothing here checks that
  // the two agree.
  InsertRow row;
  row.set(d::id, definition.id)
      .set(d::name, definition.name)
      .set(d::version, definition.version)
      .set(d::dag_data, Bytes(definition.dag_data))
      .set(d::step_metadata, step_metadata)
      .set(d::created_at, definition.created_at);
  return Insert(d::table).row(std::move(row)).render(dialect);
}

SqlStatement select_definition_version(SqlDialect dialect, const std::string& name, std::int32_t version) {
  return select_definitions().where(eq(d::name, name) && eq(d::version, version)).render(dialect);
}

// Latest goes by version number, not by created_at: of versions 1, 3 and 2, the descending order
// with a limit of one gives 3.
SqlStatement select_latest_definition(SqlDialect dialect, const std::string& name) {
  return select_definitions().where(eq(d::name, name)).order_by(desc(d::version)).limit(1).render(dialect);
}

SqlStatement select_definition_by_id(SqlDialect dialect, const std::string& id) {
  return select_definitions().where(eq(d::id, id)).render(dialect);
}

}  // namespace drovek::workflows
