/*
 * Builds the JSON text that names a job's run and node, and parses such text back in one pass that
 * accepts the two members in either order.
 */
#include "python/py_queue/workflow_ops/job_metadata.hpp"

#include "core/json/escape.hpp"
#include "core/json/reader.hpp"

namespace drovek::python {

namespace {

// The writer below spells these keys out in its own literals, so a key changed in one place alone
// leaves new jobs without a readable owner.
constexpr std::string_view kRunKey = "workflow_run_id";
constexpr std::string_view kNodeKey = "workflow_node_name";

// Absent where a member of ours is not a string; an error where the text is
// no JSON object.
Result<std::optional<WorkflowJobOwner>> read_owner(std::string_view metadata) {
  json::Reader reader(metadata);
  std::optional<std::string> run_id;
  std::optional<std::string> node_name;
  DROVEK_TRY(reader.begin_object("a workflow job's metadata"));
  while (true) {
    DROVEK_TRY_ASSIGN(std::optional<std::string> key, reader.next_key());
    if (!key) break;
    std::optional<std::string>* slot = *key == kRunKey ? &run_id : *key == kNodeKey ? &node_name : nullptr;
    // A foreign member's value must still be consumed before the next key can be read.
    if (slot == nullptr) {
      DROVEK_TRY(reader.skip_value());
      continue;
    }
    DROVEK_TRY_ASSIGN(const json::ValueKind kind, reader.peek());
    if (kind != json::ValueKind::String) return std::optional<WorkflowJobOwner>();
    DROVEK_TRY_ASSIGN(*slot, reader.read_string());
  }
  DROVEK_TRY(reader.finish());
  // Presence counts, not content: an empty string passes, while {"workflow_run_id":"r1"} alone
  // gives no owner.
  if (!run_id || !node_name) return std::optional<WorkflowJobOwner>();
  return std::optional<WorkflowJobOwner>(WorkflowJobOwner{std::move(*run_id), std::move(*node_name)});
}

}  // namespace

std::string workflow_job_metadata(const std::string& run_id, const std::string& node_name) {
  std::string text = "{\"workflow_node_name\":";
  json::append_escaped_string(text, node_name);
  text += ",\"workflow_run_id\":";
  json::append_escaped_string(text, run_id);
  text += '}';
  return text;
}

std::optional<WorkflowJobOwner> read_workflow_job_metadata(std::string_view metadata) {
  Result<std::optional<WorkflowJobOwner>> owner = read_owner(metadata);
  // The parse error is dropped, so callers see malformed metadata and a job outside workflows
  // alike.
  if (!owner.ok()) return std::nullopt;
  return std::move(owner).value();
}

}  // namespace drovek::python
