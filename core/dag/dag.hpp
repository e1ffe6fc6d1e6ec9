#pragma once
// A directed acyclic graph of uniquely named nodes whose edges carry a weight
// and an optional label. It only grows, and it never holds a cycle: an edge
// that would close one is refused (construction.hpp). Its topological order
// is cached until the next change (toposort.hpp).
//
// Changes need the Dag exclusively; reading, the order included, needs only a
// shared reference, which is why the order cache has a lock of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dag/dag_graph.hpp"
#include "core/result.hpp"

namespace drovek::dag {

// What adding a node hands back: its name and the sequence number it got.
struct NodeRef {
  std::shared_ptr<const std::string> name;
  std::uint64_t seq;
};

// One place of a topological order.
struct TopoEntry {
  std::string name;
  std::uint32_t index;

  bool operator==(const TopoEntry&) const = default;
};

class Dag;

Dag dag_new();
// Fails with DuplicateNode when the name is taken; nothing changes then.
Result<NodeRef> dag_add_node(Dag& dag, std::string name);
// Fails with NodeNotFound carrying the name.
Result<std::uint32_t> dag_node_index(const Dag& dag, std::string_view name);
// Counts a change and drops the cached order; every change calls it.
void dag_invalidate_topo_cache(Dag& dag);

class Dag {
 public:
  Dag(Dag&&) noexcept = default;
  Dag& operator=(Dag&&) noexcept = default;

  const DagGraph& graph() const { return graph_; }
  // Counts every change, wrapping.
  std::uint64_t generation() const { return generation_; }
  // Orders served from the cache, and orders computed and stored in it.
  std::uint64_t topo_cache_hits() const;
  std::uint64_t topo_cache_recomputes() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  struct TopoCache {
    TopoCache() = default;
    // A move takes the contents; each Dag keeps a lock of its own.
    TopoCache(TopoCache&& other) noexcept;
    TopoCache& operator=(TopoCache&& other) noexcept;

    mutable std::shared_mutex lock;
    std::optional<std::vector<TopoEntry>> order;
    // The generation the cached order was computed at.
    std::uint64_t cached_generation = 0;
    std::uint64_t hits = 0;
    std::uint64_t recomputes = 0;
  };

  Dag() = default;

  friend Dag dag_new();
  friend Result<NodeRef> dag_add_node(Dag& dag, std::string name);
  friend Result<std::uint32_t> dag_node_index(const Dag& dag, std::string_view name);
  friend void dag_invalidate_topo_cache(Dag& dag);
  friend Status dag_add_edge(Dag& dag, std::string_view from, std::string_view to, std::optional<double> weight,
                             std::optional<std::string> label);
  friend Result<std::vector<TopoEntry>> dag_topological_order(const Dag& dag);

  DagGraph graph_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> name_to_index_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t generation_ = 0;
  mutable TopoCache topo_cache_;
};

}  // namespace drovek::dag
