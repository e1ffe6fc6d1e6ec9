#include "core/storage/redis/name_layout.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/earlier_workers.hpp"
#include "core/storage/redis/key_moves.hpp"
#include "core/storage/redis/layout_plan.hpp"
#include "core/storage/redis/layout_survey.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek {

namespace {

constexpr std::string_view kTarget = "drovek::storage::redis_backend::layout";
// How long the lease of the process that moves lasts unless renewed, and
// how often an opener waiting for it looks again.
constexpr std::int64_t kLeaseMs = 10'000;
constexpr std::chrono::milliseconds kWaitStep{20};
constexpr std::size_t kNamedInWarning = 20;

// KEYS: the lease. ARGV: the token it was taken with.
const redis::Script kReleaseScript(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
)lua");

// One process moves at a time, so that only one reads the store and plans
// the move, and only it names what is left. A process that dies while it
// moves lets its lease lapse; the next one takes it and resumes the plan.
class MoveLease {
 public:
  MoveLease(redis::Connection& connection, std::string key, std::string token)
      : connection_(connection), key_(std::move(key)), token_(std::move(token)) {}

  // True once this process holds the lease; false when the store was marked
  // meanwhile by the process that held it.
  Result<bool> take(const std::string& done) {
    for (;;) {
      DROVEK_TRY_ASSIGN(const auto taken,
                        connection_.command({"SET", key_, token_, "NX", "PX", std::to_string(kLeaseMs)}));
      if (!taken.is_nil()) return true;
      DROVEK_TRY_ASSIGN(const auto marked, connection_.command({"EXISTS", done}));
      DROVEK_TRY_ASSIGN(const auto already, redis::integer(marked));
      if (already == 1) return false;
      std::this_thread::sleep_for(kWaitStep);
    }
  }

  Status renew() {
    DROVEK_TRY(connection_.command({"PEXPIRE", key_, std::to_string(kLeaseMs)}));
    return {};
  }

  Status give_back() {
    DROVEK_TRY(redis::run_script(connection_, kReleaseScript, {key_}, {token_}));
    return {};
  }

 private:
  redis::Connection& connection_;
  std::string key_;
  std::string token_;
};

void warn_of(const std::vector<std::string>& left) {
  std::string named;
  for (std::size_t i = 0; i < left.size() && i < kNamedInWarning; ++i) named += (i == 0 ? "" : "; ") + left[i];
  if (left.size() > kNamedInWarning) named += fmt::format("; and {} more", left.size() - kNamedInWarning);
  log::warn(kTarget,
            "Redis keys written before names were escaped in keys that could not be read back to one name are "
            "left where they are, and this version does not read them: {}",
            named);
}

// The keys the steps made so far wrote.
Result<std::set<std::string>> written_by(redis::Connection& connection, const redis::LayoutKeys& keys,
                                         const std::vector<redis::LayoutStep>& steps) {
  DROVEK_TRY_ASSIGN(const auto position, redis::plan_position(connection, keys));
  std::set<std::string> written;
  for (std::size_t i = 0; i < steps.size() && i < position.value_or(0); ++i) {
    if (steps[i].kind == redis::LayoutStep::Kind::Key) written.insert(steps[i].fields[1]);
  }
  return written;
}

// With the lease held: refuses while an earlier version's worker is alive,
// else plans the move unless a plan is stored, runs its steps from where
// they stand and marks the store.
Status move_keys(redis::Connection& connection, const RedisBackend& backend, const redis::LayoutKeys& keys,
                 MoveLease& lease, const std::string& token) {
  DROVEK_TRY_ASSIGN(auto plan, redis::read_plan(connection, keys));
  std::set<std::string> written;
  if (plan) {
    DROVEK_TRY_ASSIGN(written, written_by(connection, keys, *plan));
  }
  DROVEK_TRY_ASSIGN(const auto alive, redis::live_workers_by_layout(connection, backend, now_ms(), written));
  if (!alive.earlier.empty()) return redis::earlier_workers_running(alive.earlier);
  if (!plan) {
    DROVEK_TRY_ASSIGN(const auto survey, redis::survey_layout(connection, backend, [&] { return lease.renew(); }));
    DROVEK_TRY(redis::install_plan(connection, keys, survey.steps, survey.left, token));
    // Ours, or the plan of a process whose lease lapsed while it read.
    DROVEK_TRY_ASSIGN(plan, redis::read_plan(connection, keys));
  }
  const std::vector<redis::LayoutStep> steps = plan.value_or(std::vector<redis::LayoutStep>{});
  for (;;) {
    DROVEK_TRY_ASSIGN(const auto position, redis::plan_position(connection, keys));
    if (!position || *position >= steps.size()) break;
    DROVEK_TRY(lease.renew());
    DROVEK_TRY(redis::run_layout_steps(connection, backend, keys, steps, *position));
  }
  // A process whose lease lapsed while it moved finds the store marked by
  // the one that took it over, which named what is left.
  DROVEK_TRY_ASSIGN(const auto left, redis::finish_plan(connection, keys));
  if (left && !left->empty()) warn_of(*left);
  return {};
}

}  // namespace

std::string redis_names_escaped_key(const RedisBackend& backend) { return redis::layout_keys(backend).done; }

Status redis_escape_names_in_keys(const RedisBackend& backend) {
  const redis::LayoutKeys keys = redis::layout_keys(backend);
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto marked, connection->command({"EXISTS", keys.done}));
  DROVEK_TRY_ASSIGN(const auto already, redis::integer(marked));
  if (already == 1) return {};
  const std::string token = uuid_v7();
  MoveLease lease(*connection, redis_key(backend, {"layout", "moving"}), token);
  DROVEK_TRY_ASSIGN(const bool moving, lease.take(keys.done));
  if (!moving) return {};
  const Status moved = move_keys(*connection, backend, keys, lease, token);
  // Given back on failure too, so that the next opener need not wait for
  // it to lapse: a refusal leaves nothing half done.
  const Status given_back = lease.give_back();
  if (!moved.ok()) return moved;
  return given_back;
}

}  // namespace drovek
