#pragma once
// The stored plan of the move of an earlier store's keys (name_layout.hpp):
// its steps in the order they run, and how many have run. Each step names
// its keys as they stood when the store was read, so a run that stops half
// way (a process killed, a lapsed lease) is taken up by the next opener
// from the step it reached: no key is read again, so none is moved twice
// (once moved, a key of "a%3Ab" reads like one of the earlier layout). A
// batch of steps runs as one script that first checks the count (key_moves
// .hpp), so two processes never make one step twice.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

struct LayoutStep {
  enum class Kind : char {
    // fields: the old key and its new key, in full.
    Key = 'k',
    // fields: a backlog key of the earlier layout after the prefix, and the
    // state of its delivery jobs.
    Backlog = 'b',
    // fields: a set (in full), a member as it stood, and the members it is
    // written as now.
    Member = 'm',
  };
  Kind kind = Kind::Key;
  std::vector<std::string> fields;
};

// The keys the move keeps while it runs, and its mark once it is done.
struct LayoutKeys {
  std::string done;      // "1" once the store's keys are those of escaped names
  std::string plan;      // list: the steps, encoded
  std::string position;  // how many steps have run
  std::string left;      // list: what the warning names, as found
};

LayoutKeys layout_keys(const RedisBackend& backend);

std::string encode_step(const LayoutStep& step);
std::optional<LayoutStep> decode_step(std::string_view text);

// Stores `steps` as the plan and `left` as what the warning will name,
// unless the store is marked or holds a plan already (another process's,
// which is then the one to follow). `token` keeps this process's draft
// apart from another's.
Status install_plan(Connection& connection, const LayoutKeys& keys, const std::vector<LayoutStep>& steps,
                    const std::vector<std::string>& left, const std::string& token);

// The stored plan; none when there is none.
Result<std::optional<std::vector<LayoutStep>>> read_plan(Connection& connection, const LayoutKeys& keys);

// How many steps have run; none once the plan is gone (the store was
// marked meanwhile).
Result<std::optional<std::size_t>> plan_position(Connection& connection, const LayoutKeys& keys);

// Marks the store and drops the plan. What the warning names, when this
// call marked it; none when another process had.
Result<std::optional<std::vector<std::string>>> finish_plan(Connection& connection, const LayoutKeys& keys);

}  // namespace drovek::redis
