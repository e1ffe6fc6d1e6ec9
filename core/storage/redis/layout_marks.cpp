/*
 * Names the keys that mark a store's layout, builds the commands that set some of them again, and
 * compares a worker's recorded layout with this one.
 */
#include "core/storage/redis/layout_marks.hpp"

#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/name_layout.hpp"
#include "core/storage/redis/namespace_index.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek::redis {

std::vector<std::string> layout_marks(const RedisBackend& backend) {
  return {redis_names_escaped_key(backend), pending_split_key(backend), redis_namespaces_counted_key(backend)};
}

std::vector<Command> written_mark_commands(const RedisBackend& backend) {
  std::vector<Command> commands;
  for (std::string mark : {redis_names_escaped_key(backend), pending_split_key(backend)}) {
    commands.push_back({"SET", std::move(mark), "1", "NX"});
  }
  return commands;
}

bool keeps_this_layout(const std::optional<std::string>& layout) {
  // A later layout keeps what this one keeps, and more.
  const auto recorded = layout ? parse_int64(*layout) : std::nullopt;
  const auto ours = parse_int64(kStoreLayout);
  // An absent or unreadable layout counts as not kept. Numbers are compared, not text, so a layout
  // of 10 ranks above 2.
  return recorded && ours && *recorded >= *ours;
}

}  // namespace drovek::redis
