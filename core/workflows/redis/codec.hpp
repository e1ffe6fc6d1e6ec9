#pragma once
// Definitions, runs and nodes as Redis hashes: the fields written, in
// order (an absent value leaves its field out; integers in plain
// decimal), and the reading of an HGETALL reply back into a record.
// Reading failures are Serialization errors naming what did not read.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/connection.hpp"
#include "core/workflows/records.hpp"

namespace drovek::workflows::redis_wf {

using Fields = std::map<std::string, std::string>;

// The fields of an HGETALL reply: field and value pairs (a last field
// without a value is ignored, a field named twice keeps the later value),
// nil as no fields. Another reply fails with "unexpected HASH reply: {}".
Result<Fields> read_hash(const redis::Reply& reply);

Result<WorkflowDefinition> decode_definition(const Fields& fields);
// The run's namespace field is the store's business, not the record's.
Result<WorkflowRun> decode_run(const Fields& fields);
Result<WorkflowNode> decode_node(const Fields& fields);

// Field, value, field, value, ... as HSET takes them.
std::vector<std::string> definition_fields(const WorkflowDefinition& definition);
// With the store's namespace, when it has one, before created_at.
std::vector<std::string> run_fields(const WorkflowRun& run, const std::optional<std::string>& namespace_);
std::vector<std::string> node_fields(const WorkflowNode& node);

}  // namespace drovek::workflows::redis_wf
