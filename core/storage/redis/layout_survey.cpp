/*
 * Turns the keys of an existing store into an ordered list of move steps and a list of what has to
 * stay where it is. The walk sorts the keys by kind into one shared Survey, and the later passes
 * add to it: subscription records first, then the members of subs:all, then the lease keys. That
 * order is needed, since the later passes match against the subscriptions gathered before them.
 * The steps are only built here, not run, and the first command that fails ends the survey with
 * its error.
 */
#include "core/storage/redis/layout_survey.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/storage/redis/old_key_names.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/scan.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/storage/redis/topic_keys.hpp"

namespace drovek::redis {

namespace {

constexpr std::size_t kScanCount = 1000;

// A subscription the store knows: by its record, or only by a member of
// subs:all that splits into these names.
struct KnownSubscription {
  std::string topic;
  std::string name;
  // Absent for names that come only from splitting a member, so no owner's set is rewritten for
  // them.
  std::optional<std::string> owner;
};

// One set member to replace: the set's full key, the member as stored and what takes its place,
// which is more than one member when several subscriptions shared the old text.
struct MemberMove {
  std::string key;
  std::string member;
  std::vector<std::string> members;
};

struct Survey {
  // Old full key to new full key. Being a map, it holds one move even for a key that SCAN returns
  // twice; the two sets below absorb repeats in the same way.
  std::map<std::string, std::string> moves;
  // Holds what follows "sub:" in the key, while lease_keys keeps the family in front.
  std::set<std::string> subscription_keys;
  std::set<std::string> lease_keys;
  // Backlog keys after the prefix, and their state.
  std::vector<std::pair<std::string, std::string>> backlogs;
  // Holds names read from records and names guessed from members alike; lease keys are matched
  // against both.
  std::vector<KnownSubscription> subscriptions;
  std::vector<MemberMove> member_moves;
  std::vector<std::string> left;
};

std::string quoted_pair(const KnownSubscription& s) { return fmt::format("\"{}\"/\"{}\"", s.topic, s.name); }

Status walk_keys(Connection& connection, const RedisBackend& backend, Survey& survey,
                 const std::function<Status()>& renew) {
  return scan_keys(connection, redis_key_pattern(backend, {}), std::nullopt, kScanCount,
                   [&](const std::vector<std::string>& keys) -> Status {
                     // Comes before the page is sorted, so a failed renewal stops the walk at
                     // once.
                     DROVEK_TRY(renew());
                     for (const std::string& key : keys) {
                       const std::string rest = key.substr(backend.prefix.size());
                       OldKeyReading reading = read_old_key(rest);
                       switch (reading.kind) {
                         case OldKeyReading::Kind::Current: break;
                         case OldKeyReading::Kind::Moves: survey.moves[key] = backend.prefix + reading.escaped; break;
                         // The four characters dropped are "sub:", so "sub:a:b" is kept as "a:b";
                         // read_subscription_keys puts them back.
                         case OldKeyReading::Kind::Subscription: survey.subscription_keys.insert(rest.substr(4)); break;
                         case OldKeyReading::Kind::Lease: survey.lease_keys.insert(rest); break;
                       }
                     }
                     return {};
                   });
}

// A subscription's record goes where its names put it now; a set or sorted
// set of the family is a backlog of delivery jobs, split job by job.
Status read_subscription_keys(Connection& connection, const RedisBackend& backend, Survey& survey) {
  const std::vector<std::string> levels(survey.subscription_keys.begin(), survey.subscription_keys.end());
  std::vector<Command> types;
  for (const std::string& rest : levels) types.push_back({"TYPE", backend.prefix + "sub:" + rest});
  DROVEK_TRY_ASSIGN(const auto kinds, connection.pipeline(types));
  std::vector<std::string> records;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // The type tells a record from a backlog, which the key's text alone does not. A key that went
    // away since the walk has the type "none" and is passed over.
    if (kinds[i].text == "string") {
      records.push_back(levels[i]);
    } else if (kinds[i].text == "set" || kinds[i].text == "zset") {
      if (auto state = old_backlog_state(levels[i])) survey.backlogs.emplace_back("sub:" + levels[i], *state);
    }
  }
  std::vector<std::string> keys;
  for (const std::string& rest : records) keys.push_back(backend.prefix + "sub:" + rest);
  DROVEK_TRY_ASSIGN(const auto texts_read, get_texts(connection, keys));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& rest = records[i];
    // The key can also vanish between the TYPE call and this read; then there is nothing left to
    // move.
    if (!texts_read[i]) continue;
    auto record = decode_sub_entry(*texts_read[i]);
    if (!record.ok()) {
      survey.left.push_back("sub:" + rest + " (a record that does not read)");
      continue;
    }
    // Kept even when the key turns out not to match below, because the names can still explain a
    // member or a lease key.
    survey.subscriptions.push_back({record->topic, record->subscription_name, record->owner_worker_id});
    // The record moves only when its own names, joined the old way, give the key it was found
    // under. Otherwise key and content disagree about the names, and the key is left and reported.
    if (old_pair_key("sub", record->topic, record->subscription_name) == "sub:" + rest) {
      survey.moves[keys[i]] = backend.prefix + escaped_pair_key("sub", record->topic, record->subscription_name);
    } else {
      survey.left.push_back(fmt::format("sub:{} (holds {})", rest, quoted_pair(survey.subscriptions.back())));
    }
  }
  return {};
}

// The members of subs:all are written escaped, for each subscription whose
// record names them; a member no record names is a subscription whose
// record another one's overwrote. Its names (each way the member splits)
// still count when a lease key is read back.
Status read_subscription_members(Connection& connection, const RedisBackend& backend, Survey& survey) {
  const std::string all = subs_all_key(backend);
  DROVEK_TRY_ASSIGN(const auto reply, connection.command({"SMEMBERS", all}));
  DROVEK_TRY_ASSIGN(const auto members, texts(reply));
  // Copied before the loop adds guessed names to survey.subscriptions, so that only names held by
  // a record can give a member its new form.
  const std::vector<KnownSubscription> recorded = survey.subscriptions;
  for (const std::string& member : members) {
    if (unchanged_sub_member(member)) continue;
    MemberMove move{all, member, {}};
    // Goes through all records without stopping at a match: "a|b|c" stands both for "a" with "b|c"
    // and for "a|b" with "c", and each recorded pair gets a member of its own.
    for (const KnownSubscription& s : recorded) {
      if (old_sub_member(s.topic, s.name) == member) move.members.push_back(sub_member(s.topic, s.name));
    }
    if (!move.members.empty()) {
      survey.member_moves.push_back(std::move(move));
      continue;
    }
    survey.left.push_back(fmt::format("subs:all member \"{}\" (a subscription without its own record)", member));
    // Each bar gives one guess: "a|b|c" adds ("a", "b|c") and then ("a|b", "c"). A member without
    // a bar adds none.
    for (std::size_t bar = member.find('|'); bar != std::string::npos; bar = member.find('|', bar + 1)) {
      survey.subscriptions.push_back({member.substr(0, bar), member.substr(bar + 1), std::nullopt});
    }
  }
  for (const KnownSubscription& s : recorded) {
    const std::string member = sub_member(s.topic, s.name);
    const std::string old_member = old_sub_member(s.topic, s.name);
    if (!s.owner || member == old_member) continue;
    // The set is given by the key it has after the key steps, which run before the member steps.
    survey.member_moves.push_back({subs_of_owner_key(backend, *s.owner), old_member, {member}});
  }
  return {};
}

// A lease key reads back to the subscriptions whose names, joined as they
// stood, give it: moved when that is one.
void read_lease_keys(const RedisBackend& backend, Survey& survey) {
  for (const std::string& rest : survey.lease_keys) {
    const std::string family = rest.substr(0, rest.find(':'));
    // These pointers stay valid because nothing is added to survey.subscriptions in this function.
    std::vector<const KnownSubscription*> owners;
    std::set<std::pair<std::string, std::string>> seen;
    for (const KnownSubscription& s : survey.subscriptions) {
      // The same pair can be listed twice, for instance by two records that hold the same names;
      // counting it once keeps that from looking like two different owners.
      if (old_pair_key(family, s.topic, s.name) != rest || !seen.insert({s.topic, s.name}).second) continue;
      owners.push_back(&s);
    }
    if (owners.size() == 1) {
      survey.moves[backend.prefix + rest] =
          backend.prefix + escaped_pair_key(family, owners[0]->topic, owners[0]->name);
      continue;
    }
    std::string names;
    for (const KnownSubscription* s : owners) names += (names.empty() ? "" : " and ") + quoted_pair(*s);
    survey.left.push_back(owners.empty() ? rest + " (no subscription of the store is named so)"
                                         : rest + " (the subscriptions " + names + ")");
  }
}

// The steps in the order they run: keys and backlogs longest first, then
// members longest first.
std::vector<LayoutStep> ordered_steps(const RedisBackend& backend, Survey& survey) {
  std::vector<LayoutStep> keys;
  for (const auto& [old_key, new_key] : survey.moves) keys.push_back({LayoutStep::Kind::Key, {old_key, new_key}});
  for (const auto& [rest, state] : survey.backlogs) keys.push_back({LayoutStep::Kind::Backlog, {rest, state}});
  // A backlog step holds its key without the prefix and a key step holds it in full, so the prefix
  // is added to compare like with like: under "p:", the backlog "sub:a:b" counts 7 + 2 = 9, the
  // same as the key "p:sub:a:b".
  const auto source_length = [&](const LayoutStep& step) {
    return step.fields[0].size() + (step.kind == LayoutStep::Kind::Backlog ? backend.prefix.size() : 0);
  };
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const LayoutStep& a, const LayoutStep& b) { return source_length(a) > source_length(b); });
  std::vector<LayoutStep> members;
  for (MemberMove& move : survey.member_moves) {
    // Field 0 is the set and field 1 the old member, whose length the sort below goes by; the new
    // members follow.
    std::vector<std::string> fields{std::move(move.key), std::move(move.member)};
    fields.insert(fields.end(), move.members.begin(), move.members.end());
    members.push_back({LayoutStep::Kind::Member, std::move(fields)});
  }
  std::stable_sort(members.begin(), members.end(), [](const LayoutStep& a, const LayoutStep& b) {
    return a.fields[1].size() > b.fields[1].size();
  });
  keys.insert(keys.end(), std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  return keys;
}

}  // namespace

Result<LayoutSurvey> survey_layout(Connection& connection, const RedisBackend& backend,
                                   const std::function<Status()>& renew) {
  Survey survey;
  DROVEK_TRY(walk_keys(connection, backend, survey, renew));
  DROVEK_TRY(read_subscription_keys(connection, backend, survey));
  DROVEK_TRY(read_subscription_members(connection, backend, survey));
  read_lease_keys(backend, survey);
  LayoutSurvey plan;
  plan.steps = ordered_steps(backend, survey);
  plan.left = std::move(survey.left);
  return plan;
}

}  // namespace drovek::redis
