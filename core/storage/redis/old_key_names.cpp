#include "core/storage/redis/old_key_names.hpp"

#include <array>
#include <vector>

#include "core/storage/redis/key_names.hpp"

namespace drovek::redis {

namespace {

// The families whose key is fixed levels and then one name: the text
// before the name, and the family its record key escapes under.
struct NameFamily {
  std::string_view head;
  std::string_view family;
};

constexpr std::array<NameFamily, 13> kOneNameFamilies = {{
    {"cb:", "cb"},
    {"periodic:", "periodic"},
    {"lock:", "lock"},
    {"worker:", "worker"},
    {"jobs:by_queue:", "jobs:by_queue"},
    {"jobs:by_task:", "jobs:by_task"},
    {"jobs:unique:", "jobs:unique"},
    {"archived:by_queue:", "archived:by_queue"},
    {"metrics:by_task:", "metrics:by_task"},
    {"topic:", "topic"},
    {"subs:by_topic:", "subs:by_topic"},
    {"subs:by_owner:", "subs:by_owner"},
    {"wf:def:by_name:", "wf:def:by_name"},
}};

constexpr std::string_view kPendingSuffix = ":pending";

std::vector<std::string_view> levels(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', start)) {
    out.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// A name the escape leaves as it stood (no "%", ":" or "|").
bool unchanged_name(std::string_view name) { return encode_name(name) == name; }

OldKeyReading moves_to(std::string escaped) { return {OldKeyReading::Kind::Moves, std::move(escaped)}; }

OldKeyReading one_name(const NameFamily& f, std::string_view name) {
  // The family's own fixed keys (cb:all, periodic:due) name nobody.
  if (encode_record_name(f.family, name) != encode_name(name)) return {};
  if (unchanged_name(name)) return {};
  return moves_to(std::string(f.head) + encode_record_name(f.family, name));
}

// queue:{queue}:pending: the earlier layout kept no other key of a queue.
OldKeyReading pending_set(std::string_view rest) {
  if (!rest.ends_with(kPendingSuffix)) return {};
  const std::string_view queue = rest.substr(0, rest.size() - kPendingSuffix.size());
  if (unchanged_name(queue)) return {};
  return moves_to("queue:" + encode_name(queue) + std::string(kPendingSuffix));
}

// wf:node:{run}:{node}: run ids are generated and hold no ":".
OldKeyReading workflow_node(std::string_view rest) {
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view node = rest.substr(colon + 1);
  if (unchanged_name(node)) return {};
  return moves_to("wf:node:" + std::string(rest.substr(0, colon + 1)) + encode_name(node));
}

}  // namespace

bool unchanged_pair(std::string_view rest) {
  const auto parts = levels(rest);
  return parts.size() == 2 && unchanged_name(parts[0]) && unchanged_name(parts[1]);
}

std::optional<std::string> old_backlog_state(std::string_view rest) {
  for (const std::string_view state : {"pending", "running", "dead"}) {
    if (rest.starts_with(state) && rest.substr(state.size()).starts_with(':')) {
      if (unchanged_pair(rest.substr(state.size() + 1))) return std::nullopt;
      return std::string(state);
    }
  }
  return std::nullopt;
}

OldKeyReading read_old_key(std::string_view key) {
  for (const NameFamily& f : kOneNameFamilies) {
    if (key.starts_with(f.head)) return one_name(f, key.substr(f.head.size()));
  }
  if (key.starts_with("queue:")) return pending_set(key.substr(6));
  if (key.starts_with("wf:node:")) return workflow_node(key.substr(8));
  if (key.starts_with("sub:")) {
    // A record of two names the escape leaves is the same in both layouts;
    // anything else (a backlog's three levels among them) needs its type
    // read.
    if (unchanged_pair(key.substr(4))) return {};
    return {OldKeyReading::Kind::Subscription, {}};
  }
  for (const std::string_view lease : {std::string_view("pmdeliv:"), std::string_view("pmfloor:")}) {
    if (key.starts_with(lease)) {
      if (unchanged_pair(key.substr(lease.size()))) return {};
      return {OldKeyReading::Kind::Lease, {}};
    }
  }
  return {};
}

std::string old_pair_key(std::string_view family, std::string_view topic, std::string_view name) {
  return std::string(family) + ":" + std::string(topic) + ":" + std::string(name);
}

std::string escaped_pair_key(std::string_view family, std::string_view topic, std::string_view name) {
  return std::string(family) + ":" + encode_name(topic) + ":" + encode_name(name);
}

std::string old_sub_member(std::string_view topic, std::string_view name) {
  return std::string(topic) + "|" + std::string(name);
}

bool unchanged_sub_member(std::string_view member) {
  const std::size_t bar = member.find('|');
  return bar != std::string_view::npos && unchanged_name(member.substr(0, bar)) &&
         unchanged_name(member.substr(bar + 1));
}

}  // namespace drovek::redis
