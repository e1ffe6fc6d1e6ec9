#pragma once
// What opening a Redis store does to what earlier versions wrote: the keys
// of names move to their escaped keys (name_layout.hpp), then the pending
// jobs of namespaces to their own sets (pending_layout.hpp), which reads
// the escaped keys, and the namespaces get their count sets
// (namespace_index.hpp). Each is done once and marked. The jobs a claim of
// the earlier version noted under jobs:set_aside are then set aside as this
// version does (set_aside.hpp). Once all is done, an open costs one read.
// A store without the marks that live workers of this version work, and
// none of an earlier one, was emptied under them: it is marked as it
// stands, and nothing moves (layout_marks.hpp), but for its namespaces'
// counts, which are walked whenever their mark is missing.
#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

Status redis_update_layout(const RedisBackend& backend);

}  // namespace drovek
