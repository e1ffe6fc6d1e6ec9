#pragma once
// The Redis arm of an operation whose Redis store is not built yet. It
// refuses by name, so that a caller never takes an empty answer for a true
// one:
//
//   route(backend, [&](const SqlBackend auto& b) { ... }, not_on_redis_yet<Result<T>>("get_metrics"));
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek::dispatch {

template <class Returned>
auto not_on_redis_yet(std::string_view operation) {
  return [operation](const RedisBackend&) -> Returned {
    return CoreError::storage(std::string(operation) + " is not available on the redis backend yet");
  };
}

}  // namespace drovek::dispatch
