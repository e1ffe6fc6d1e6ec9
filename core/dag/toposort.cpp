/*
 * Serves a Dag's topological order from its cache, or computes, stores and returns it when the
 * cache is stale.
 */
#include "core/dag/toposort.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/dag/kahn.hpp"

namespace drovek::dag {

Result<std::vector<TopoEntry>> dag_topological_order(const Dag& dag) {
  Dag::TopoCache& cache = dag.topo_cache_;
  {
    std::shared_lock read(cache.lock);
    // The generation alone is not enough: in a new Dag both numbers are 0 although no order has
    // been stored.
    if (cache.cached_generation == dag.generation_ && cache.order) {
      std::vector<TopoEntry> copy = *cache.order;
      // The counter needs the exclusive lock, and a shared lock cannot be upgraded, so it is
      // released first. The copy is already taken by then.
      read.unlock();
      std::unique_lock write(cache.lock);
      ++cache.hits;
      return copy;
    }
  }
  // Computed without the lock: two readers that miss together both compute,
  // and both store the same order.
  auto indices = toposort_kahn(dag.graph_);
  if (!indices.ok()) return CoreError(ErrorKind::CycleDetected, std::move(indices).error());
  std::vector<TopoEntry> order = toposort_indices_to_names(*indices, dag.graph_);

  // Taken only after the sorting and naming, so other readers are held up just for the store.
  std::unique_lock write(cache.lock);
  ++cache.recomputes;
  cache.cached_generation = dag.generation_;
  cache.order = order;
  return order;
}

std::vector<TopoEntry> toposort_indices_to_names(const std::vector<std::uint32_t>& indices, const DagGraph& graph) {
  std::vector<TopoEntry> entries;
  entries.reserve(indices.size());
  for (const std::uint32_t index : indices) entries.push_back(TopoEntry{graph.node_name(index), index});
  return entries;
}

}  // namespace drovek::dag
