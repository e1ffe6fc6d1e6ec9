#include "core/storage/redis/name_layout.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/key_moves.hpp"
#include "core/storage/redis/old_key_names.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/scan.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/storage/redis/topic_keys.hpp"
#include "core/uuid.hpp"

namespace drovek {

namespace {

constexpr std::string_view kTarget = "drovek::storage::redis_backend::layout";
// How long the lease of the process that moves lasts unless renewed, and
// how often an opener waiting for it looks again.
constexpr std::int64_t kLeaseMs = 10'000;
constexpr std::chrono::milliseconds kWaitStep{20};
constexpr std::size_t kScanCount = 1000;
constexpr std::size_t kNamedInWarning = 20;

// A subscription the store knows: by its record, or only by a member of
// subs:all that splits into these names.
struct KnownSubscription {
  std::string topic;
  std::string name;
  std::optional<std::string> owner;
  bool recorded = false;
};

struct Survey {
  std::map<std::string, std::string> moves;
  std::set<std::string> subscription_keys;
  std::set<std::string> lease_keys;
  std::vector<std::pair<std::string, std::string>> backlogs;
  std::vector<KnownSubscription> subscriptions;
  std::vector<redis::MemberMove> member_moves;
  // What is left, as the warning names it.
  std::vector<std::string> left;
};

std::string quoted_pair(const KnownSubscription& s) { return fmt::format("\"{}\"/\"{}\"", s.topic, s.name); }

// One process moves at a time, so that what it reads of the store (which
// subscriptions there are, above all) is not half moved by another, and
// only it names what is left. A process that dies while it moves lets its
// lease lapse; the next one takes it and finds the moves made so far done.
class MoveLease {
 public:
  MoveLease(redis::Connection& connection, std::string key)
      : connection_(connection), key_(std::move(key)), token_(uuid_v7()) {}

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
    static const redis::Script release(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
)lua");
    DROVEK_TRY(redis::run_script(connection_, release, {key_}, {token_}));
    return {};
  }

 private:
  redis::Connection& connection_;
  std::string key_;
  std::string token_;
};

Status walk_keys(redis::Connection& connection, const RedisBackend& backend, Survey& survey, MoveLease& lease) {
  return redis::scan_keys(connection, redis_key_pattern(backend, {}), std::nullopt, kScanCount,
                          [&](const std::vector<std::string>& keys) -> Status {
                            DROVEK_TRY(lease.renew());
                            for (const std::string& key : keys) {
                              const std::string rest = key.substr(backend.prefix.size());
                              redis::OldKeyReading reading = redis::read_old_key(rest);
                              switch (reading.kind) {
                                case redis::OldKeyReading::Kind::Current: break;
                                case redis::OldKeyReading::Kind::Moves:
                                  survey.moves[key] = backend.prefix + reading.escaped;
                                  break;
                                case redis::OldKeyReading::Kind::Subscription:
                                  survey.subscription_keys.insert(rest.substr(4));
                                  break;
                                case redis::OldKeyReading::Kind::Lease: survey.lease_keys.insert(rest); break;
                              }
                            }
                            return {};
                          });
}

// A subscription's record goes where its names put it now; a set or sorted
// set of the family is a backlog of delivery jobs, split job by job.
Status read_subscription_keys(redis::Connection& connection, const RedisBackend& backend, Survey& survey) {
  const std::vector<std::string> levels(survey.subscription_keys.begin(), survey.subscription_keys.end());
  std::vector<redis::Command> types;
  for (const std::string& rest : levels) types.push_back({"TYPE", backend.prefix + "sub:" + rest});
  DROVEK_TRY_ASSIGN(const auto kinds, connection.pipeline(types));
  std::vector<std::string> records;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (kinds[i].text == "string") {
      records.push_back(levels[i]);
    } else if (kinds[i].text == "set" || kinds[i].text == "zset") {
      if (auto state = redis::old_backlog_state(levels[i])) survey.backlogs.emplace_back("sub:" + levels[i], *state);
    }
  }
  std::vector<std::string> keys;
  for (const std::string& rest : records) keys.push_back(backend.prefix + "sub:" + rest);
  DROVEK_TRY_ASSIGN(const auto texts, redis::get_texts(connection, keys));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& rest = records[i];
    if (!texts[i]) continue;  // moved meanwhile by another process's open
    auto record = redis::decode_sub_entry(*texts[i]);
    if (!record.ok()) {
      if (!redis::escaped_pair(rest)) survey.left.push_back("sub:" + rest + " (a record that does not read)");
      continue;
    }
    const std::string old_key = redis::old_pair_key("sub", record->topic, record->subscription_name);
    survey.subscriptions.push_back({record->topic, record->subscription_name, record->owner_worker_id, true});
    if (redis::escaped_pair(rest)) continue;
    if (old_key == "sub:" + rest) {
      survey.moves[keys[i]] =
          backend.prefix + redis::escaped_pair_key("sub", record->topic, record->subscription_name);
    } else {
      survey.left.push_back(fmt::format("sub:{} (holds {})", rest, quoted_pair(survey.subscriptions.back())));
    }
  }
  return {};
}

// The members of subs:all written as they stood are written escaped, for
// each subscription whose record names them; a member no record names is
// a subscription whose record another one's overwrote. Its names (each way
// the member splits) still count when a lease key is read back.
Status read_subscription_members(redis::Connection& connection, const RedisBackend& backend, Survey& survey) {
  const std::string all = redis::subs_all_key(backend);
  DROVEK_TRY_ASSIGN(const auto reply, connection.command({"SMEMBERS", all}));
  DROVEK_TRY_ASSIGN(const auto members, redis::texts(reply));
  const std::vector<KnownSubscription> recorded = survey.subscriptions;
  for (const std::string& member : members) {
    if (redis::escaped_sub_member(member)) continue;
    redis::MemberMove move{all, member, {}};
    for (const KnownSubscription& s : recorded) {
      if (redis::old_sub_member(s.topic, s.name) == member) move.members.push_back(redis::sub_member(s.topic, s.name));
    }
    if (!move.members.empty()) {
      survey.member_moves.push_back(std::move(move));
      continue;
    }
    survey.left.push_back(fmt::format("subs:all member \"{}\" (a subscription without its own record)", member));
    for (std::size_t bar = member.find('|'); bar != std::string::npos; bar = member.find('|', bar + 1)) {
      survey.subscriptions.push_back({member.substr(0, bar), member.substr(bar + 1), std::nullopt, false});
    }
  }
  for (const KnownSubscription& s : recorded) {
    const std::string member = redis::sub_member(s.topic, s.name);
    const std::string old_member = redis::old_sub_member(s.topic, s.name);
    if (!s.owner || member == old_member) continue;
    survey.member_moves.push_back({redis::subs_of_owner_key(backend, *s.owner), old_member, {member}});
  }
  return {};
}

// A lease key reads back to the subscriptions whose names, joined as they
// stood, give it: moved when that is one.
void read_lease_keys(const RedisBackend& backend, Survey& survey) {
  for (const std::string& rest : survey.lease_keys) {
    const std::string family = rest.substr(0, rest.find(':'));
    std::vector<const KnownSubscription*> owners;
    std::set<std::pair<std::string, std::string>> seen;
    for (const KnownSubscription& s : survey.subscriptions) {
      if (redis::old_pair_key(family, s.topic, s.name) != rest || !seen.insert({s.topic, s.name}).second) continue;
      owners.push_back(&s);
    }
    if (owners.size() == 1) {
      survey.moves[backend.prefix + rest] =
          backend.prefix + redis::escaped_pair_key(family, owners[0]->topic, owners[0]->name);
      continue;
    }
    std::string names;
    for (const KnownSubscription* s : owners) names += (names.empty() ? "" : " and ") + quoted_pair(*s);
    survey.left.push_back(owners.empty() ? rest + " (no subscription of the store is named so)"
                                         : rest + " (the subscriptions " + names + ")");
  }
}

Status apply(redis::Connection& connection, const RedisBackend& backend, Survey& survey) {
  const std::vector<redis::KeyMove> moves(survey.moves.begin(), survey.moves.end());
  DROVEK_TRY_ASSIGN(const auto kept, redis::move_keys(connection, moves));
  for (const std::string& key : kept) {
    survey.left.push_back(key.substr(backend.prefix.size()) + " (its names' key holds a record too)");
  }
  for (const auto& [key, state] : survey.backlogs) {
    DROVEK_TRY_ASSIGN(const std::int64_t left, redis::split_backlog(connection, backend, key, state));
    if (left > 0) survey.left.push_back(fmt::format("{} ({} jobs that name no subscription of it)", key, left));
  }
  return redis::move_members(connection, survey.member_moves);
}

void warn_of(const std::vector<std::string>& left) {
  std::string named;
  for (std::size_t i = 0; i < left.size() && i < kNamedInWarning; ++i) named += (i == 0 ? "" : "; ") + left[i];
  if (left.size() > kNamedInWarning) named += fmt::format("; and {} more", left.size() - kNamedInWarning);
  log::warn(kTarget,
            "Redis keys written before names were escaped in keys that could not be read back to one name are "
            "left where they are, and this version does not read them: {}",
            named);
}

}  // namespace

std::string redis_names_escaped_key(const RedisBackend& backend) {
  return redis_key(backend, {"layout", "names_escaped"});
}

Status redis_escape_names_in_keys(const RedisBackend& backend) {
  const std::string done = redis_names_escaped_key(backend);
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto marked, connection->command({"EXISTS", done}));
  DROVEK_TRY_ASSIGN(const auto already, redis::integer(marked));
  if (already == 1) return {};
  MoveLease lease(*connection, redis_key(backend, {"layout", "moving"}));
  DROVEK_TRY_ASSIGN(const bool moving, lease.take(done));
  if (!moving) return {};
  Survey survey;
  DROVEK_TRY(walk_keys(*connection, backend, survey, lease));
  DROVEK_TRY(read_subscription_keys(*connection, backend, survey));
  DROVEK_TRY(read_subscription_members(*connection, backend, survey));
  read_lease_keys(backend, survey);
  DROVEK_TRY(lease.renew());
  DROVEK_TRY(apply(*connection, backend, survey));
  // A process whose lease lapsed while it moved finds the store marked by
  // the one that took it over, which named what is left.
  DROVEK_TRY_ASSIGN(const auto marking, connection->command({"SET", done, "1", "NX"}));
  if (!marking.is_nil() && !survey.left.empty()) warn_of(survey.left);
  return lease.give_back();
}

}  // namespace drovek
