#pragma once
// The settings of one workflow step, and the step map of a workflow (step
// name to settings) with its one JSON form: a compact object of objects, a
// step's absent settings leaving no key. The texts beside the job settings
// belong to the Python workflow layer; the core keeps them as they are.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace drovek::workflows {

struct StepMetadata {
  std::string task_name;
  std::optional<std::string> queue;
  std::optional<std::string> args_template;
  std::optional<std::string> kwargs_template;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::int32_t> priority;
  std::optional<std::string> fan_out;
  std::optional<std::string> fan_in;
  std::optional<std::string> condition;
  std::optional<std::string> gate;
  std::optional<std::string> sub_workflow;
  std::optional<std::string> compensate;
  std::optional<std::string> cache;

  bool operator==(const StepMetadata&) const = default;
};

// Ordered by step name, so that one map always writes one text.
using StepMetadataMap = std::map<std::string, StepMetadata>;

std::string serialize_step_metadata_map(const StepMetadataMap& steps);
// A step is an object (unknown keys skipped, nulls absent, "task_name"
// required) or the array of its fourteen values; a step named twice keeps
// the later one. Failures are CoreError Json with the reader's position.
Result<StepMetadataMap> deserialize_step_metadata_map(std::string_view text);

}  // namespace drovek::workflows
