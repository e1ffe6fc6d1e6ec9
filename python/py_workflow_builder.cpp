/*
 * Backs the Python class that collects a workflow one step at a time and turns it into the two
 * values a submission needs. Each add_step call grows the graph first and then records the step's
 * settings and name, all in the one PyWorkflowBuilder behind the Python object. serialize only
 * reads that state, so it can be called again after more steps are added. py_workflow_builder_type
 * hands out the Python type that binds these functions together.
 */
#include "python/py_workflow_builder.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/dag/construction.hpp"
#include "core/dag/dag.hpp"
#include "core/dag/serialization.hpp"
#include "core/workflows/step_metadata.hpp"
#include "python/bind/class_builder.hpp"
#include "python/bind/convert.hpp"

namespace drovek::python {

namespace {

// Every step is a node of `dag`; a node whose edges were refused stays in
// `dag` without being a step, so its name cannot be added again.
struct PyWorkflowBuilder {
  dag::Dag dag;
  // Names of the accepted steps in the order they were added; both step_count and step_names
  // answer from it.
  std::vector<std::string> step_names;
  workflows::StepMetadataMap steps;
};

using OptText = std::optional<std::string>;

PyWorkflowBuilder construct() { return PyWorkflowBuilder{dag::dag_new(), {}, {}}; }

void add_step(PyWorkflowBuilder& builder, std::string name, std::string task_name,
              std::optional<std::vector<std::string>> after, OptText queue, std::optional<std::int32_t> max_retries,
              std::optional<std::int64_t> timeout_ms, std::optional<std::int32_t> priority, OptText args_template,
              OptText kwargs_template, OptText fan_out, OptText fan_in, OptText condition) {
  // The node goes in before its edges, which name it as their target. A refusal here, as for a
  // repeated name, raises before anything else is recorded.
  if (auto added = dag::dag_add_node(builder.dag, name); !added.ok()) {
    bind::raise_value_error(fmt::format("add_node failed: {}", added.error().to_string()));
  }
  // An absent `after` counts as an empty list, which leaves the step without predecessors. Edges
  // run from predecessor to step: "c" with after=["a", "b"] adds a -> c and then b -> c.
  for (const std::string& predecessor : after.value_or(std::vector<std::string>{})) {
    if (auto edge = dag::dag_add_edge(builder.dag, predecessor, name); !edge.ok()) {
      bind::raise_value_error(fmt::format("add_edge failed: {}", edge.error().to_string()));
    }
  }
  // Reached only when the node and all its edges were accepted, so a refused step gets no settings
  // and no entry in step_names. Settings the caller left out are passed on empty; no default is
  // filled in here.
  workflows::StepMetadata step;
  step.task_name = std::move(task_name);
  step.queue = std::move(queue);
  step.args_template = std::move(args_template);
  step.kwargs_template = std::move(kwargs_template);
  step.max_retries = max_retries;
  step.timeout_ms = timeout_ms;
  step.priority = priority;
  step.fan_out = std::move(fan_out);
  step.fan_in = std::move(fan_in);
  step.condition = std::move(condition);
  // The map copies the name as its key, and only the next line moves it away. In the other order
  // the settings would be filed under a moved-from string.
  builder.steps.insert_or_assign(name, std::move(step));
  builder.step_names.push_back(std::move(name));
}

bind::Ref serialize(const PyWorkflowBuilder& builder) {
  auto dag_json = dag::dag_to_json(builder.dag);
  if (!dag_json.ok()) bind::raise_runtime_error(fmt::format("DAG to_json failed: {}", dag_json.error().to_string()));
  const std::string& text = *dag_json;
  // The bytes object copies the text, so it does not depend on dag_json, which dies on return.
  bind::Ref dag_bytes =
      bind::check(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  bind::Ref step_metadata = bind::to_py(workflows::serialize_step_metadata_map(builder.steps));
  // PyTuple_Pack takes references of its own, so both Refs still release theirs.
  return bind::check(PyTuple_Pack(2, dag_bytes.get(), step_metadata.get()));
}

// Counts names rather than graph nodes, because the graph may also hold a node whose edges were
// refused.
std::int64_t step_count(const PyWorkflowBuilder& builder) {
  return static_cast<std::int64_t>(builder.step_names.size());
}

std::vector<std::string> step_names(const PyWorkflowBuilder& builder) { return builder.step_names; }

PyTypeObject* build() {
  return bind::ClassBuilder<PyWorkflowBuilder>(
             "PyWorkflowBuilder",
             "PyWorkflowBuilder()\n--\n\nBuilder for a workflow DAG.\n\n"
             "Construct in Python, add steps, then call `serialize()` to produce\n"
             "`(dag_json_bytes, step_metadata_json)` for submission.")
      .constructor<&construct>()
      .method<&add_step>(
          "add_step($self, name, task_name, after=None, queue=None, max_retries=None, timeout_ms=None, "
          "priority=None, args_template=None, kwargs_template=None, fan_out=None, fan_in=None, condition=None)\n"
          "--\n\nAdd a step to the workflow.\n\n"
          "`after` lists the names of predecessor steps that must complete before\n"
          "this step runs. All predecessors must already have been added.")
      .method<&serialize>(
          "serialize($self)\n--\n\n"
          "Serialize the DAG and its step metadata for storage: `(dag_bytes, step_metadata_json)`,\n"
          "the graph's UTF-8 JSON (nodes and edges, no payloads) and the JSON object mapping\n"
          "each step name to its settings.")
      .method<&step_count>("step_count($self)\n--\n\nReturn the number of steps added.")
      .method<&step_names>("step_names($self)\n--\n\nReturn the names of steps in insertion order.")
      .build();
}

}  // namespace

PyTypeObject* py_workflow_builder_type() {
  // A plain pointer, not a function-local static: building runs Python code,
  // and a static's guard could deadlock against the interpreter lock.
  static PyTypeObject* type = nullptr;
  // If build throws, the pointer stays null and the next call tries again.
  if (type == nullptr) type = build();
  return type;
}

}  // namespace drovek::python
