#pragma once
// A Redis whose memory policy lets it evict keys drops jobs, their indexes
// and claims without a word once it is full: enqueues go on succeeding
// while their jobs vanish, and counts name jobs no worker can find. So
// opening a queue on one says so, once, as a warning: the store needs
// "noeviction", under which a full server refuses writes instead. A server
// that refuses CONFIG GET (renamed away, or denied by its ACL) cannot be
// asked; that is only noted at debug level.
#include "core/storage/redis/backend.hpp"

namespace drovek {

void redis_warn_if_keys_may_be_evicted(const RedisBackend& backend);

}  // namespace drovek
