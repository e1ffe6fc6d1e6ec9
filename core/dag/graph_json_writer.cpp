/*
 * Builds the JSON text piece by piece in the caller's string. The list function supplies brackets
 * and separators and calls the node or edge function for each item, and every name and label
 * passes through one function that checks and escapes it. The first invalid text stops the writing
 * and its message is passed up unchanged.
 */
#include "core/dag/graph_json_writer.hpp"

#include "core/json/escape.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"

namespace drovek::dag {
namespace {

Expected<void, std::string> append_text(std::string& out, const std::string& text, const char* what) {
  // Checked before anything is appended, so no part of an invalid text reaches the output.
  if (!json::is_valid_utf8(text)) return std::string(what) + " is not valid UTF-8";
  json::append_escaped_string(out, text);
  return {};
}

Expected<void, std::string> append_node(std::string& out, const SerializableNode& node) {
  out += "    {\n      \"name\": ";
  if (auto written = append_text(out, node.name, "node name"); !written) return written;
  out += "\n    }";
  return {};
}

Expected<void, std::string> append_edge(std::string& out, const SerializableEdge& edge) {
  out += "    {\n      \"from\": ";
  if (auto written = append_text(out, edge.from, "edge source"); !written) return written;
  out += ",\n      \"to\": ";
  if (auto written = append_text(out, edge.to, "edge target"); !written) return written;
  // NaN and the infinities come out as null.
  out += ",\n      \"weight\": ";
  out += json::format_f64(edge.weight);
  // A missing label is left out instead of being written as null; the reader takes both as none.
  if (edge.label) {
    out += ",\n      \"label\": ";
    if (auto written = append_text(out, *edge.label, "edge label"); !written) return written;
  }
  out += "\n    }";
  return {};
}

// "[]" when empty, else one element per line at four blanks.
template <class Item, class Append>
Expected<void, std::string> append_list(std::string& out, const std::vector<Item>& items, Append append) {
  if (items.empty()) {
    out += "[]";
    return {};
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so no comma trails the last one.
    if (i > 0) out += ",\n";
    if (auto written = append(out, items[i]); !written) return written;
  }
  out += "\n  ]";
  return {};
}

}  // namespace

// On failure the buffer keeps whatever was appended up to that point, so the caller must not use
// it as a document.
Expected<void, std::string> write_serializable_graph_json(const SerializableGraph& graph, std::string& buffer) {
  buffer += "{\n  \"nodes\": ";
  if (auto written = append_list(buffer, graph.nodes, append_node); !written) return written;
  buffer += ",\n  \"edges\": ";
  if (auto written = append_list(buffer, graph.edges, append_edge); !written) return written;
  buffer += "\n}";
  return {};
}

}  // namespace drovek::dag
