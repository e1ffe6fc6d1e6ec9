/*
 * Turns a workflow's step map into JSON text and back. Both directions rest on one field table:
 * the writer takes the later key names from it, and the reader gets a field's index in it and
 * picks the member to fill. The order of that table, of the switch in read_step and of the
 * pointers in layer_texts must therefore agree. The public functions handle the outer object and
 * leave each step to write_step or read_step.
 */
#include "core/workflows/step_metadata.hpp"

#include <array>

#include "core/json/reader.hpp"
#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"

namespace drovek::workflows {

namespace {

// A field's position is its index in read_step: 0 to 6 have cases of their own and 7 to 13 go
// through layer_texts. Moving an entry without moving its counterpart would put a value in the
// wrong member. Only task_name is marked true, as the one required field.
constexpr std::array<json::StructField, 14> kFields = {{
    {"task_name", true},
    {"queue", false},
    {"args_template", false},
    {"kwargs_template", false},
    {"max_retries", false},
    {"timeout_ms", false},
    {"priority", false},
    {"fan_out", false},
    {"fan_in", false},
    {"condition", false},
    {"gate", false},
    {"sub_workflow", false},
    {"compensate", false},
    {"cache", false},
}};
constexpr json::StructShape kShape{"StepMetadata", kFields, kFields.size()};

// The optional texts after the job settings, in field order from index 7.
constexpr std::size_t kFirstLayerText = 7;
// A template so that the same list serves a const step when writing and a mutable one when
// reading. It returns pointers into `s`, which must outlive the array.
template <class Step>
auto layer_texts(Step& s) {
  return std::array{&s.fan_out, &s.fan_in, &s.condition, &s.gate, &s.sub_workflow, &s.compensate, &s.cache};
}

// An empty optional writes no key at all, but an optional holding an empty string or a zero is
// still written.
void write_step(json::Writer& writer, const StepMetadata& s) {
  const auto text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) writer.key(key).string(*value);
  };
  const auto number = [&](std::string_view key, const auto& value) {
    if (value) writer.key(key).integer(*value);
  };
  writer.begin_object();
  writer.key("task_name").string(s.task_name);
  text("queue", s.queue);
  text("args_template", s.args_template);
  text("kwargs_template", s.kwargs_template);
  number("max_retries", s.max_retries);
  number("timeout_ms", s.timeout_ms);
  number("priority", s.priority);
  const auto layer = layer_texts(s);
  // Pairs each text with its key by offset: i = 0 writes kFields[7], "fan_out", and i = 6 writes
  // kFields[13], "cache".
  for (std::size_t i = 0; i < layer.size(); ++i) text(kFields[kFirstLayerText + i].name, *layer[i]);
  writer.end_object();
}

Result<StepMetadata> read_step(json::Reader& reader) {
  StepMetadata s;
  // These pointers refer to the local `s`, so it has to stay in place until read_struct has filled
  // it.
  const auto layer = layer_texts(s);
  DROVEK_TRY(json::read_struct(reader, kShape, [&](json::Reader& r, std::size_t index) -> Status {
    const auto optional_text = [&](std::optional<std::string>& field) {
      return json::read_optional(r, field, [&] { return r.read_string(); });
    };
    switch (index) {
      case 0: {
        DROVEK_TRY_ASSIGN(s.task_name, r.read_string());
        return {};
      }
      case 1: return optional_text(s.queue);
      case 2: return optional_text(s.args_template);
      case 3: return optional_text(s.kwargs_template);
      case 4: return json::read_optional(r, s.max_retries, [&] { return r.read_i32(); });
      case 5: return json::read_optional(r, s.timeout_ms, [&] { return r.read_i64(); });
      case 6: return json::read_optional(r, s.priority, [&] { return r.read_i32(); });
      // Indexes from 7 on are the layer texts: index 7 fills layer[0], fan_out, and index 13 fills
      // layer[6], cache.
      default: return optional_text(*layer[index - kFirstLayerText]);
    }
  }));
  return s;
}

}  // namespace

std::string serialize_step_metadata_map(const StepMetadataMap& steps) {
  json::Writer writer;
  writer.begin_object();
  for (const auto& [name, step] : steps) {
    writer.key(name);
    write_step(writer, step);
  }
  writer.end_object();
  return writer.take();
}

Result<StepMetadataMap> deserialize_step_metadata_map(std::string_view text) {
  json::Reader reader(text);
  DROVEK_TRY(reader.begin_object("a map"));
  StepMetadataMap steps;
  // An empty name marks the end of the object. An error in any step ends the whole read, so no
  // partial map is returned.
  while (true) {
    DROVEK_TRY_ASSIGN(auto name, reader.next_key());
    if (!name) break;
    DROVEK_TRY_ASSIGN(StepMetadata step, read_step(reader));
    // emplace would keep the first of two steps with the same name; this lets the later one
    // replace it.
    steps.insert_or_assign(std::move(*name), std::move(step));
  }
  DROVEK_TRY(reader.finish());
  return steps;
}

}  // namespace drovek::workflows
