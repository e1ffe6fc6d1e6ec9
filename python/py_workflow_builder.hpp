#pragma once
// PyWorkflowBuilder: describes a workflow step by step (a graph node per
// step, an edge from each predecessor, the step's settings) and serializes it
// for PyQueue.submit_workflow. It checks only what the graph checks.
#include "python/bind/python.hpp"

namespace drovek::python {

PyTypeObject* py_workflow_builder_type();

}  // namespace drovek::python
