#pragma once
// What tells a store in this version's layout, and a worker of it. Opening
// a store leaves it marked as of this layout (store_layout.hpp): its names
// escaped in keys, its pending jobs split by namespace, its namespaces
// counted. A worker records the layout it keeps in its hash, at its
// registration and at each heartbeat, so that an opener tells a worker of
// an earlier version, which would not keep what this layout keeps, from
// one of this version. The same heartbeat sets back, where they are gone,
// the marks that this version's own writes make true: every key it writes
// holds a name escaped, and every pending job it stores waits in its
// namespace's set. A store emptied under its workers (FLUSHDB, a restart
// of a Redis that keeps nothing) is then this layout's again, as the
// writes of those workers are, and opens at once. The mark that the
// namespaces are counted is no such mark: the count sets hold what was
// counted, and a store whose sets were lost, or that a dump from before
// them replaced, is counted again only by the walk that builds them
// (namespace_index.hpp), which alone sets that mark.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// The worker hash's field naming the layout its worker keeps, and this
// version's.
inline constexpr std::string_view kLayoutField = "layout";
inline constexpr std::string_view kStoreLayout = "2";

// The keys that hold "1" once the store is of this layout.
std::vector<std::string> layout_marks(const RedisBackend& backend);

// SET NX of each mark that this version's writes make true (all but the
// count sets' one): a mark already there is left as it is.
std::vector<Command> written_mark_commands(const RedisBackend& backend);

// Whether a worker that recorded `layout` (absent: one of a version before
// workers recorded it) keeps this layout.
bool keeps_this_layout(const std::optional<std::string>& layout);

}  // namespace drovek::redis
