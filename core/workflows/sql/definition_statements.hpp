#pragma once
// The statements on workflow definitions, each described once for both
// dialects. A definition is keyed by its id and, uniquely, by (name,
// version).
#include <cstdint>
#include <string>

#include "core/storage/sql/value.hpp"
#include "core/workflows/records.hpp"

namespace drovek::workflows {

// The step map goes in as its JSON text.
SqlStatement insert_definition_statement(SqlDialect dialect, const WorkflowDefinition& definition,
                                         const std::string& step_metadata);
SqlStatement select_definition_version(SqlDialect dialect, const std::string& name, std::int32_t version);
// The highest version of the name.
SqlStatement select_latest_definition(SqlDialect dialect, const std::string& name);
SqlStatement select_definition_by_id(SqlDialect dialect, const std::string& id);

}  // namespace drovek::workflows
