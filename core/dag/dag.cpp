/*
 * Holds the node side of a Dag: each name is stored in the graph and mapped to its index, and
 * later lookups go through that map. A successful addition raises the generation and drops the
 * cached order.
 */
#include "core/dag/dag.hpp"

#include <mutex>

namespace drovek::dag {

// Neither lock is taken here, so nobody else may be using the source while it is moved.
Dag::TopoCache::TopoCache(TopoCache&& other) noexcept
    : order(std::move(other.order)),
      cached_generation(other.cached_generation),
      hits(other.hits),
      recomputes(other.recomputes) {}

Dag::TopoCache& Dag::TopoCache::operator=(TopoCache&& other) noexcept {
  order = std::move(other.order);
  cached_generation = other.cached_generation;
  hits = other.hits;
  recomputes = other.recomputes;
  return *this;
}

std::uint64_t Dag::topo_cache_hits() const {
  std::shared_lock guard(topo_cache_.lock);
  return topo_cache_.hits;
}

std::uint64_t Dag::topo_cache_recomputes() const {
  std::shared_lock guard(topo_cache_.lock);
  return topo_cache_.recomputes;
}

Dag dag_new() { return Dag(); }

Result<NodeRef> dag_add_node(Dag& dag, std::string name) {
  if (dag.name_to_index_.contains(name)) return CoreError(ErrorKind::DuplicateNode, std::move(name));
  // The graph gets a copy because the name is used twice more below. It comes before the map and
  // the sequence number, so a full graph changes neither.
  DROVEK_TRY_ASSIGN(const std::uint32_t index, dag.graph_.add_node(name));
  const std::uint64_t seq = dag.next_seq_++;
  auto shared_name = std::make_shared<const std::string>(name);
  dag.name_to_index_.emplace(std::move(name), index);
  dag_invalidate_topo_cache(dag);
  return NodeRef{std::move(shared_name), seq};
}

Result<std::uint32_t> dag_node_index(const Dag& dag, std::string_view name) {
  const auto found = dag.name_to_index_.find(name);
  if (found == dag.name_to_index_.end()) return CoreError(ErrorKind::NodeNotFound, std::string(name));
  return found->second;
}

void dag_invalidate_topo_cache(Dag& dag) {
  ++dag.generation_;
  std::unique_lock guard(dag.topo_cache_.lock);
  dag.topo_cache_.order.reset();
}

}  // namespace drovek::dag
