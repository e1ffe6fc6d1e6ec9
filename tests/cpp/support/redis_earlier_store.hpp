#pragma once
// A store of the layout written before names were escaped in keys, written
// by hand as that layout wrote it, and what the tests of its move look at
// afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/job.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"
#include "support/log_capture.hpp"

namespace drovek::testing {

// The earlier layout, by hand: every key is the prefix and the levels
// joined with ":" as they stand.
class OldStore {
 public:
  explicit OldStore(const RedisBackend& backend) : backend_(backend) {}

  std::string key(const std::string& levels) const { return backend_.prefix + levels; }
  void run(redis::Command command) const;

  // A Pending job as that layout stored it: its record (bytes inline) and
  // its indexes, its namespace's job in its queue's one pending set, a
  // delivery of a subscription (topic, name) in its backlog.
  Job pending(const std::string& queue, const std::string& task, std::int64_t scheduled_at,
              std::optional<std::string> namespace_ = std::nullopt, std::optional<std::string> unique = std::nullopt,
              const std::optional<std::pair<std::string, std::string>>& delivery = std::nullopt) const;

  // A subscription's record (unless `record` is false) and its members.
  void subscription(const std::string& topic, const std::string& name, const std::optional<std::string>& owner,
                    bool record = true) const;

 private:
  const RedisBackend& backend_;
};

// The warnings the layout move logged while `capture` looked.
std::vector<std::string> layout_warnings(const LogCapture& capture);

bool key_exists(const RedisBackend& backend, const std::string& levels);
// A key's type and content, whatever the type (its expiry left out).
std::string key_dump(const RedisBackend& backend, const std::string& levels);
// A set's members, sorted.
std::vector<std::string> set_members(const RedisBackend& backend, const std::string& levels);
// The ids of the due jobs of `queue` in `namespace_` (none: of no
// namespace), claimed.
std::vector<std::string> claim_ids(const RedisBackend& backend, const std::string& queue,
                                   const std::optional<std::string>& namespace_);

}  // namespace drovek::testing
