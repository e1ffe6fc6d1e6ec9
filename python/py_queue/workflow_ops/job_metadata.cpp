#include "python/py_queue/workflow_ops/job_metadata.hpp"

#include "core/json/escape.hpp"

namespace drovek::python {

std::string workflow_job_metadata(const std::string& run_id, const std::string& node_name) {
  std::string text = "{\"workflow_node_name\":";
  json::append_escaped_string(text, node_name);
  text += ",\"workflow_run_id\":";
  json::append_escaped_string(text, run_id);
  text += '}';
  return text;
}

}  // namespace drovek::python
