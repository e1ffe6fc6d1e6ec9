#pragma once
// The moves that bring keys of the earlier layout to the escaped one
// (old_key_names.hpp), each a script, so that two processes making the same
// move at once make it once: the second finds nothing left to move.
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// Full keys: where a key stood, and where it goes.
using KeyMove = std::pair<std::string, std::string>;

// Moves each key that is still there to its new key, keeping its expiry. A
// set or sorted set whose new key already exists is merged into it (a
// member already there keeps its score); a record whose new key already
// holds one is left. Answers the keys left, in full.
Result<std::vector<std::string>> move_keys(Connection& connection, const std::vector<KeyMove>& moves);

// A member of a set written as it stood, and the members it is written as
// now (more than one when several names shared it).
struct MemberMove {
  std::string key;
  std::string member;
  std::vector<std::string> members;
};

// Each member still in its set is replaced by its new members.
Status move_members(Connection& connection, const std::vector<MemberMove>& moves);

// Moves the members of an earlier backlog key (`key`, after the prefix; a
// set or sorted set of delivery jobs in `state`) to the backlog key of the
// topic and subscription their job names, where this key is theirs. Answers
// how many members are left: jobs gone, or naming another key.
Result<std::int64_t> split_backlog(Connection& connection, const RedisBackend& backend, const std::string& key,
                                   const std::string& state);

}  // namespace drovek::redis
