// The definition operations of the SQL workflow store.
#include "core/workflows/sql/definition_statements.hpp"
#include "core/workflows/sql/rows.hpp"
#include "core/workflows/sql/sql_workflow_store.hpp"

namespace drovek::workflows {

// Parsing follows the read, so a stored definition with a broken step map comes back as an error
// and not as one that was not found. Only the first row is used.
Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::read_definition(
    const std::function<SqlStatement(SqlDialect)>& render) const {
  DROVEK_TRY_ASSIGN(auto rows, query_all<DefinitionRow>(render, definition_row));
  if (rows.empty()) return std::optional<WorkflowDefinition>();
  DROVEK_TRY_ASSIGN(WorkflowDefinition definition, definition_of(std::move(rows.front())));
  return std::optional<WorkflowDefinition>(std::move(definition));
}

// A conflict with a stored definition is returned as the error; get_or_insert_definition is the
// one that resolves it.
Status SqlWorkflowStore::insert_definition(const WorkflowDefinition& definition) const {
  const std::string steps = serialize_step_metadata_map(definition.step_metadata);
  DROVEK_TRY(execute(sql::Use::Writer, [&](SqlDialect d) -> Result<SqlStatement> {
    return insert_definition_statement(d, definition, steps);
  }));
  return {};
}

// The stored definition wins: when the name and version exist, the caller gets that record with
// its id and contents, even where they differ from the ones passed in. Callers must go on with the
// returned record.
Result<WorkflowDefinition> SqlWorkflowStore::get_or_insert_definition(const WorkflowDefinition& definition) const {
  DROVEK_TRY_ASSIGN(auto stored, get_definition_by_name(definition.name, definition.version));
  if (stored) return std::move(*stored);
  const std::string steps = serialize_step_metadata_map(definition.step_metadata);
  std::optional<CoreError> conflict;
  {
    // The block ends the writer's lease before the second read, so that read does not start while
    // this call still holds the writer. The conflict is declared outside to outlive it.
    DROVEK_TRY_ASSIGN(auto connection, pool_.lease(sql::Use::Writer));
    auto inserted = connection->execute(insert_definition_statement(connection->dialect(), definition, steps));
    if (inserted.ok()) return definition;
    // Only a unique violation can mean that someone else stored the definition. The connection has
    // to judge the error, so this is done before the lease ends.
    if (!connection->is_unique_violation(inserted.error())) return std::move(inserted).error();
    conflict = std::move(inserted).error();
  }
  // Another submission stored this (name, version) since the read: its
  // definition is the one. A conflict on the id alone finds nothing here
  // and stays the error.
  DROVEK_TRY_ASSIGN(stored, get_definition_by_name(definition.name, definition.version));
  if (stored) return std::move(*stored);
  return std::move(*conflict);
}

Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::get_definition_by_name(
    const std::string& name, std::optional<std::int32_t> version) const {
  return read_definition([&](SqlDialect d) {
    return version ? select_definition_version(d, name, *version) : select_latest_definition(d, name);
  });
}

Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::get_definition(const std::string& id) const {
  return read_definition([&](SqlDialect d) { return select_definition_by_id(d, id); });
}

}  // namespace drovek::workflows
