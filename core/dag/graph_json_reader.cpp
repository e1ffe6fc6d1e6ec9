/*
 * Parses a graph's JSON text into plain records. One struct reader handles the outer record and
 * passes its two lists to a shared loop, which reads each element with the node or edge function.
 * The first failure ends the whole read. Whether names are unique or edges form a cycle is not
 * examined here.
 */
#include "core/dag/graph_json_reader.hpp"

#include <array>

#include "core/json/struct_reader.hpp"

namespace drovek::dag {
namespace {

// One level below the reader's usual limit.
constexpr std::size_t kMaxDepth = 127;

// The read callbacks select a member by its position in these arrays, so reordering the entries
// means renumbering the callbacks too.
constexpr std::array kGraphFields{json::StructField{"nodes", true}, json::StructField{"edges", true}};
constexpr std::array kNodeFields{json::StructField{"name", true}, json::StructField{"payload", false}};
constexpr std::array kEdgeFields{json::StructField{"from", true}, json::StructField{"to", true},
                                 json::StructField{"weight", true}, json::StructField{"label", false}};

// The array forms must hold every value, optional ones included.
constexpr json::StructShape kGraphShape{"SerializableGraph", kGraphFields, kGraphFields.size()};
constexpr json::StructShape kNodeShape{"SerializableNode", kNodeFields, kNodeFields.size()};
constexpr json::StructShape kEdgeShape{"SerializableEdge", kEdgeFields, kEdgeFields.size()};

Status read_node(json::Reader& reader, SerializableNode& node) {
  return json::read_struct(reader, kNodeShape, [&](json::Reader& r, std::size_t field) -> Status {
    if (field == 0) {
      DROVEK_TRY_ASSIGN(node.name, r.read_string());
      return {};
    }
    // The payload still has to be consumed, or the reader would stand in front of it when the next
    // member is due.
    return r.skip_value();
  });
}

Status read_edge(json::Reader& reader, SerializableEdge& edge) {
  return json::read_struct(reader, kEdgeShape, [&](json::Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0: { DROVEK_TRY_ASSIGN(edge.from, r.read_string()); return {}; }
      case 1: { DROVEK_TRY_ASSIGN(edge.to, r.read_string()); return {}; }
      case 2: { DROVEK_TRY_ASSIGN(edge.weight, r.read_f64()); return {}; }
      // Position 3, the label, is the one edge member that may be missing or null.
      default: return json::read_optional(r, edge.label, [&] { return r.read_string(); });
    }
  });
}

// Each record is appended empty and then filled in place. After a failure a half-read record stays
// at the end of the list, which does no harm because the caller drops the whole graph.
template <class Record, class Read>
Status read_list(json::Reader& reader, std::vector<Record>& records, Read read) {
  DROVEK_TRY(reader.begin_array("a sequence"));
  while (true) {
    DROVEK_TRY_ASSIGN(bool more, reader.next_element());
    if (!more) return {};
    DROVEK_TRY(read(reader, records.emplace_back()));
  }
}

}  // namespace

Result<SerializableGraph> read_serializable_graph(std::string_view text) {
  json::Reader reader(text, kMaxDepth);
  SerializableGraph graph;
  DROVEK_TRY(json::read_struct(reader, kGraphShape, [&](json::Reader& r, std::size_t field) -> Status {
    return field == 0 ? read_list(r, graph.nodes, read_node) : read_list(r, graph.edges, read_edge);
  }));
  // The outer record is complete at this point, but the text may go on; this call covers what
  // follows it.
  DROVEK_TRY(reader.finish());
  return graph;
}

}  // namespace drovek::dag
