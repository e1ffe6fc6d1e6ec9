#pragma once
// Reading a store of the earlier layout for what its key move must do
// (name_layout.hpp): every key under the store's prefix is read back to the
// names it holds (old_key_names.hpp), a subscription's keys by what its
// records hold, and the moves come out as the steps of the plan
// (layout_plan.hpp), in the order they must run.
//
// Order matters since the earlier keys of some names are the new keys of
// others: "jobs:by_queue:a%3Ab", the queue "a%3Ab" as it stood, is where the
// queue "a:b" goes now. A new key is always longer than the old key it
// comes from, so the keys move longest first and each finds its new key
// free; the members of sets likewise. Keys move before members, whose sets
// (subs:by_owner) move as keys.
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"
#include "core/storage/redis/layout_plan.hpp"

namespace drovek::redis {

struct LayoutSurvey {
  std::vector<LayoutStep> steps;
  // What cannot be read back to one name, and is left, as the warning
  // names it.
  std::vector<std::string> left;
};

// `renew` runs between pages of the walk, to keep the mover's lease.
Result<LayoutSurvey> survey_layout(Connection& connection, const RedisBackend& backend,
                                   const std::function<Status()>& renew);

}  // namespace drovek::redis
