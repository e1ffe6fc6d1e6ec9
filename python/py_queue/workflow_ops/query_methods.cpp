// Reading workflow runs: listings by offset or keyset cursor, a run's status
// or full detail, its sub-workflow runs, its definition's graph and the node
// outcomes a later submission reuses as cache hits. Nothing is written.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "python/bind/gil.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/paging.hpp"
#include "python/py_queue/workflow_ops/store_slot.hpp"
#include "python/py_workflow_run.hpp"
#include "python/py_workflow_run_node.hpp"
#include "python/py_workflow_run_status.hpp"

namespace drovek::python {

namespace {

using OptText = std::optional<std::string>;
using workflows::WorkflowNode;
using workflows::WorkflowRun;

// The upper bound of a page for the offset listing and the cursor listings alike. The docstring of
// `list_workflow_runs` quotes the range 1..500 and has to change with it.
constexpr std::int64_t kMaxRunsPerPage = 500;

// Listings never refuse a limit or an offset: out of range is brought in.
std::int64_t clamped_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, kMaxRunsPerPage); }

// An absent name or state leaves its part of the filter unset. It may raise a Python error, so it
// is called with the GIL held, before the store is read.
workflows::RunFilter run_filter(OptText definition_name, const OptText& state) {
  workflows::RunFilter filter;
  filter.definition_name = std::move(definition_name);
  if (state) {
    filter.state = workflows::parse_run_state(*state);
    // A text that names no state parses to an empty optional, which is also how the filter says
    // "no state asked for". Without this check a misspelt state would list the runs of every
    // state.
    if (!filter.state) bind::raise_value_error(fmt::format("invalid workflow state: {}", *state));
  }
  return filter;
}

// Being noreturn, it lets callers dereference their optional right after the check.
[[noreturn]] void raise_run_not_found(const std::string& run_id) {
  bind::raise_value_error(fmt::format("workflow run '{}' not found", run_id));
}

bind::Ref list_workflow_runs(const PyQueue& queue, OptText definition_name, OptText state, std::int64_t limit,
                             std::int64_t offset) {
  const auto store = workflow_store(queue);
  const workflows::RunFilter filter = run_filter(std::move(definition_name), state);
  // Both values are brought in before the lambda below captures them by reference: a limit of 0
  // becomes 1, 1000 becomes 500, and an offset of -5 becomes 0.
  limit = clamped_limit(limit);
  offset = std::max<std::int64_t>(offset, 0);
  // The read and the conversion to plain C++ values run without the GIL; the Python list is built
  // from them once the GIL is held again.
  return py_workflow_run_list(bind::unwrap_without_gil([&]() -> Result<std::vector<PyWorkflowRun>> {
    DROVEK_TRY_ASSIGN(auto runs, store->list_runs(filter, limit, offset));
    return workflow_runs_to_py(std::move(runs));
  }));
}

// (runs, next cursor): a cursor only after a full page.
bind::Ref runs_page(const PyQueue& queue, const workflows::RunFilter& filter, std::int64_t limit, const OptText& after) {
  const auto store = workflow_store(queue);
  // The clamped limit serves both the store call and the full-page test of `next_cursor`. Were the
  // raw one passed there, a request for 1000 would get 500 runs, look like a short page and end
  // the paging early.
  limit = clamped_limit(limit);
  std::optional<workflows::RunCursor> cursor;
  // Without a cursor text the position stays empty and the listing starts at the newest run.
  if (std::optional<PagePosition> position = parse_optional_cursor(after)) {
    cursor = workflows::RunCursor{position->sort_key, std::move(position->id)};
  }
  std::vector<PyWorkflowRun> runs = bind::unwrap_without_gil([&]() -> Result<std::vector<PyWorkflowRun>> {
    DROVEK_TRY_ASSIGN(auto page, store->list_runs_after(filter, limit, cursor));
    return workflow_runs_to_py(std::move(page));
  });
  // The last run's created_at and id become the next position, so they are read before the runs
  // are moved into the list below; the empty case is split off because back() needs an element.
  // With a limit of 50, a page of 49 gives no cursor, while a page of exactly 50 gives one even if
  // no run follows, and the next page is then empty.
  const OptText next = runs.empty() ? std::nullopt : next_cursor(runs.size(), limit, runs.back().created_at, runs.back().id);
  bind::Ref list = py_workflow_run_list(std::move(runs));
  bind::Ref next_text = bind::to_py(next);
  // PyTuple_Pack takes references of its own, so the two Refs may drop theirs on return.
  return bind::check(PyTuple_Pack(2, list.get(), next_text.get()));
}

// The filter is built before `runs_page` starts, so an invalid state is reported ahead of anything
// wrong with the cursor.
bind::Ref list_workflow_runs_after(const PyQueue& queue, OptText definition_name, OptText state, std::int64_t limit,
                                   OptText after) {
  return runs_page(queue, run_filter(std::move(definition_name), state), limit, after);
}

bind::Ref list_watched_workflow_runs(const PyQueue& queue, std::int64_t limit, OptText after) {
  workflows::RunFilter filter;
  filter.watched = true;
  return runs_page(queue, filter, limit, after);
}

// Runs may be taken out while a caller pages through the watched ones: that listing continues from
// a run's position, not from a count, so the next page does not slip past runs as an offset would.
void unwatch_workflow_run(const PyQueue& queue, std::string run_id) {
  const auto store = workflow_store(queue);
  bind::unwrap_without_gil([&] { return store->unwatch_run(run_id); });
}

// The run and its nodes, read by two store calls: a change between them
// may show a run state its nodes do not reflect yet.
using RunWithNodes = std::optional<std::pair<WorkflowRun, std::vector<WorkflowNode>>>;
// An unknown run is a successful result holding nothing, kept apart from a store error, so that
// callers can raise their own ValueError for it.
Result<RunWithNodes> run_with_nodes(const workflows::WorkflowStore& store, const std::string& run_id) {
  DROVEK_TRY_ASSIGN(auto run, store.get_run(run_id));
  if (!run) return RunWithNodes{};
  DROVEK_TRY_ASSIGN(auto nodes, store.list_nodes(run_id));
  return RunWithNodes{std::pair{std::move(*run), std::move(nodes)}};
}

bind::Ref get_workflow_run_status(const PyQueue& queue, std::string run_id) {
  const auto store = workflow_store(queue);
  using Found = std::optional<PyWorkflowRunStatus>;
  Found status = bind::unwrap_without_gil([&]() -> Result<Found> {
    DROVEK_TRY_ASSIGN(auto found, run_with_nodes(*store, run_id));
    if (!found) return Found{};
    return Found{workflow_run_status(std::move(found->first), std::move(found->second))};
  });
  // Raised only here, after the lambda, because setting a Python error needs the GIL.
  if (!status) raise_run_not_found(run_id);
  return create_py_workflow_run_status(std::move(*status));
}

// The run's state alone: a waiter asks for it again and again, and the
// nodes of a large fan-out would cost each ask a read of every node.
std::string get_workflow_run_state(const PyQueue& queue, std::string run_id) {
  const auto store = workflow_store(queue);
  const std::optional<WorkflowRun> run = bind::unwrap_without_gil([&] { return store->get_run(run_id); });
  if (!run) raise_run_not_found(run_id);
  return std::string(workflows::run_state_display(run->state));
}

// (run, [node, ...]).
bind::Ref get_workflow_run_detail(const PyQueue& queue, std::string run_id) {
  const auto store = workflow_store(queue);
  using Detail = std::pair<PyWorkflowRun, std::vector<PyWorkflowRunNode>>;
  std::optional<Detail> detail = bind::unwrap_without_gil([&]() -> Result<std::optional<Detail>> {
    DROVEK_TRY_ASSIGN(auto found, run_with_nodes(*store, run_id));
    if (!found) return std::optional<Detail>{};
    // The nodes are converted inside the lambda too, so a run with many of them does not hold the
    // GIL for that part.
    return std::optional<Detail>{
        Detail{workflow_run_to_py(std::move(found->first)), workflow_nodes_to_py(std::move(found->second))}};
  });
  if (!detail) raise_run_not_found(run_id);
  bind::Ref run = create_py_workflow_run(std::move(detail->first));
  bind::Ref nodes = py_workflow_run_node_list(std::move(detail->second));
  return bind::check(PyTuple_Pack(2, run.get(), nodes.get()));
}

// The parent is not looked up first, so this method has no "not found" error of its own, unlike
// the status and detail reads.
bind::Ref get_child_workflow_runs(const PyQueue& queue, std::string parent_run_id) {
  const auto store = workflow_store(queue);
  return py_workflow_run_list(bind::unwrap_without_gil([&]() -> Result<std::vector<PyWorkflowRun>> {
    DROVEK_TRY_ASSIGN(auto runs, store->list_child_runs(parent_run_id));
    return workflow_runs_to_py(std::move(runs));
  }));
}

// What the run's definition was stored with, or which of the two is missing.
struct DefinitionDag {
  // False means no run, and the other fields are then empty. True without `dag_data` means the run
  // exists but its definition does not.
  bool run_found = false;
  // Carried out of the lambda for the error text that names a missing definition.
  std::string definition_id;
  std::optional<Bytes> dag_data;
};

// The graph bytes of the definition's first submission, as stored.
Bytes get_workflow_definition_dag(const PyQueue& queue, std::string run_id) {
  const auto store = workflow_store(queue);
  DefinitionDag found = bind::unwrap_without_gil([&]() -> Result<DefinitionDag> {
    DROVEK_TRY_ASSIGN(auto run, store->get_run(run_id));
    if (!run) return DefinitionDag{};
    DROVEK_TRY_ASSIGN(auto definition, store->get_definition(run->definition_id));
    if (!definition) return DefinitionDag{true, std::move(run->definition_id), std::nullopt};
    return DefinitionDag{true, std::move(run->definition_id), std::move(definition->dag_data)};
  });
  // The run is tested first: without one `dag_data` is empty as well, and the check below would
  // blame a definition with an empty id.
  if (!found.run_found) bind::raise_value_error(fmt::format("run '{}' not found", run_id));
  if (!found.dag_data) bind::raise_value_error(fmt::format("definition '{}' not found", found.definition_id));
  // The move is spelled out because the bytes are part of a local, not a local themselves, and a
  // plain return would copy them.
  return std::move(*found.dag_data);
}

// [(node_name, status, result_hash), ...]; an unknown run has no nodes.
bind::Ref get_base_run_node_data(const PyQueue& queue, std::string base_run_id) {
  const auto store = workflow_store(queue);
  const std::vector<WorkflowNode> nodes = bind::unwrap_without_gil([&] { return store->list_nodes(base_run_id); });
  // The new list starts with null slots, so each one has to be filled before the list is handed to
  // Python.
  bind::Ref list = bind::check(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    bind::Ref name = bind::to_py(nodes[i].node_name);
    bind::Ref status = bind::to_py(std::string(workflows::node_status_text(nodes[i].status)));
    bind::Ref hash = bind::to_py(nodes[i].result_hash);
    // PyList_SET_ITEM steals the reference, hence release(): with get() the Ref would drop the
    // tuple while the list still pointed to it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    bind::check(PyTuple_Pack(3, name.get(), status.get(), hash.get())).release());
  }
  return list;
}

}  // namespace

// The Python name stands only in the text, and three methods carry a leading underscore there that
// their C++ functions lack. The part before the `--` line follows CPython's form for a signature
// that introspection can read, so it has to keep that layout.
void add_workflow_query_methods(QueueClass& queue_class) {
  queue_class
      .method<&list_workflow_runs>(
          "list_workflow_runs($self, definition_name=None, state=None, limit=50, offset=0)\n--\n\n"
          "Workflow runs, newest first, optionally of one definition name and one state.\n"
          "`limit` is brought into 1..500 and a negative `offset` counts as 0.")
      .method<&list_workflow_runs_after>(
          "list_workflow_runs_after($self, definition_name=None, state=None, limit=50, after=None)\n--\n\n"
          "A page of workflow runs, newest first, after the cursor `after` (None for the first\n"
          "page): `(runs, next_cursor)`, where `next_cursor` is None after a page that is not full.")
      .method<&list_watched_workflow_runs>(
          "_list_watched_workflow_runs($self, limit=50, after=None)\n--\n\n"
          "A page of the watched runs (failed or cancelled, not yet looked at by a tracker),\n"
          "newest first, as `list_workflow_runs_after` pages.")
      .method<&unwatch_workflow_run>(
          "_unwatch_workflow_run($self, run_id)\n--\n\n"
          "Take a run out of the watched runs: a tracker found nothing left to do for it.")
      .method<&get_workflow_run_status>(
          "get_workflow_run_status($self, run_id)\n--\n\n"
          "A `PyWorkflowRunStatus` snapshot of the run and the state of each of its nodes.")
      .method<&get_workflow_run_state>(
          "_get_workflow_run_state($self, run_id)\n--\n\n"
          "The run's state, as `get_workflow_run_status(run_id).state` gives it, read without its nodes.")
      .method<&get_workflow_run_detail>(
          "get_workflow_run_detail($self, run_id)\n--\n\n"
          "`(run, nodes)`: the `PyWorkflowRun` and a `PyWorkflowRunNode` for each of its nodes.")
      .method<&get_child_workflow_runs>(
          "get_child_workflow_runs($self, parent_run_id)\n--\n\nThe sub-workflow runs started by a run.")
      .method<&get_workflow_definition_dag>(
          "get_workflow_definition_dag($self, run_id)\n--\n\n"
          "The graph JSON bytes of the definition the run executes, as first submitted.")
      .method<&get_base_run_node_data>(
          "get_base_run_node_data($self, base_run_id)\n--\n\n"
          "`[(node_name, status, result_hash), ...]` of an earlier run's nodes, for reusing their\n"
          "results as cache hits.");
}

}  // namespace drovek::python
