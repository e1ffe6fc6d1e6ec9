#pragma once
// Definitions on Redis: a hash per definition and, per name, a sorted set
// of its ids scored by version. A (name, version) pair is claimed by the
// script that stores the definition, so no pair ever names two.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/workflows/records.hpp"
#include "core/workflows/redis/client.hpp"

namespace drovek::workflows::redis_wf {

// Fails, storing nothing, when the id or the (name, version) is taken.
Status insert_definition(const Scope& scope, const WorkflowDefinition& definition);
// The definition stored for (name, version), stored from `definition`
// when there is none.
Result<WorkflowDefinition> get_or_insert_definition(const Scope& scope, const WorkflowDefinition& definition);
Result<std::optional<WorkflowDefinition>> get_definition_by_name(const Scope& scope, const std::string& name,
                                                                 std::optional<std::int32_t> version);
Result<std::optional<WorkflowDefinition>> get_definition(const Scope& scope, const std::string& id);

}  // namespace drovek::workflows::redis_wf
