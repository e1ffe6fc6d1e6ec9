/*
 * Turns a definition row, its step map still JSON text, into the finished record, moving the row's
 * fields over only once that text has parsed.
 */
#include "core/workflows/sql/rows.hpp"

#include <utility>

namespace drovek::workflows {

Result<WorkflowDefinition> definition_of(DefinitionRow row) {
  auto steps = deserialize_step_metadata_map(row.step_metadata);
  if (!steps.ok()) {
    return CoreError(ErrorKind::Serialization, "failed to deserialize step_metadata: " + steps.error().detail());
  }
  return WorkflowDefinition{std::move(row.id),       std::move(row.name), row.version,
                            std::move(row.dag_data), std::move(*steps),   row.created_at};
}

}  // namespace drovek::workflows
