/*
 * Checks that job records and the indexes around them agree, and returns a line of text for each
 * disagreement. The key names are read in one scan and the index members in bulk; then the check
 * runs from records to indexes, from indexes back to records, and from payload and result keys to
 * their owners. The namespace count check needs the earlier passes, which collect the entries that
 * ought to exist. Keys, members and records are read at different moments, so the store must be
 * quiet meanwhile.
 */
#include "support/redis_job_indexes.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/key_names.hpp"
#include "support/redis_backend.hpp"

namespace drovek::testing {

namespace {

// Drives the loops over status sets, live and archived; a status left out here would have its sets
// neither read nor checked.
constexpr JobStatus kStatuses[] = {JobStatus::Pending, JobStatus::Running, JobStatus::Complete,
                                   JobStatus::Failed,  JobStatus::Dead,    JobStatus::Cancelled};

// What the store holds, read once in bulk: a wide case keeps tens of
// thousands of jobs, which a round trip per key or member would take
// seconds to check.
class Snapshot {
 public:
  // The key names are fixed at construction: exists() and keys_under() answer from this copy and
  // do not see later writes.
  explicit Snapshot(const RedisBackend& backend) : backend_(backend) {
    for (std::string& key : redis_scan(backend, redis_key_pattern(backend, {}))) keys_.insert(std::move(key));
  }

  bool exists(const std::string& key) const { return keys_.contains(key); }

  // The keys under `start`; with `records`, only those with no level after
  // it (job:{id}, not job:{id}:awaiting).
  std::vector<std::string> keys_under(const std::string& start, bool records = false) const {
    std::vector<std::string> found;
    // The set is ordered, so the keys sharing a prefix lie side by side: lower_bound finds the
    // first, and the walk stops at the first that differs.
    for (auto key = keys_.lower_bound(start); key != keys_.end() && key->starts_with(start); ++key) {
      // The search for a colon begins after the prefix. With start "job:", "job:a" has none left
      // and is kept, while "job:a:awaiting" is passed over.
      if (!records || key->find(':', start.size()) == std::string::npos) found.push_back(*key);
    }
    return found;
  }

  // The members of the sets (or, `sorted`, the sorted sets) under `keys`,
  // read in one pipeline; a key that does not exist reads as empty.
  void read_members(const std::vector<std::string>& keys, bool sorted) {
    // Must run for a key before members() is asked about it. The caller sorts the keys by type,
    // since the two kinds need different commands.
    std::vector<redis::Command> commands;
    for (const std::string& key : keys) {
      commands.push_back(sorted ? redis::Command{"ZRANGE", key, "0", "-1"} : redis::Command{"SMEMBERS", key});
    }
    const auto replies = redis_raw_all(backend_, commands);
    // Replies come in the order of the commands, so reply i belongs to keys[i]. Bounding the loop
    // by the replies also copes with the empty list of a failed pipeline.
    for (std::size_t i = 0; i < replies.size(); ++i) {
      std::set<std::string>& members = members_[keys[i]];
      for (const redis::Reply& member : replies[i].elements) members.insert(member.text);
    }
  }

  const std::set<std::string>& members(const std::string& key) const {
    // Static because a reference is returned. A key that was never read looks the same as an empty
    // set, so a key missing from the bulk read shows up as missing members.
    static const std::set<std::string> none;
    const auto found = members_.find(key);
    return found == members_.end() ? none : found->second;
  }

  bool is_member(const std::string& key, const std::string& id) const { return members(key).contains(id); }

  // The records under `keys`, by key; one that is missing or does not read
  // is absent.
  std::map<std::string, std::optional<Job>> records(const std::vector<std::string>& keys) const {
    std::vector<redis::Command> commands;
    for (const std::string& key : keys) commands.push_back({"GET", key});
    const auto replies = redis_raw_all(backend_, commands);
    std::map<std::string, std::optional<Job>> found;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      auto job = redis::decode_job(replies[i]);
      // A key that was asked for stays in the map even if its value is missing or cannot be
      // decoded; it then maps to an empty optional.
      found[keys[i]] = job.ok() ? *job : std::nullopt;
    }
    return found;
  }

 private:
  const RedisBackend& backend_;
  std::set<std::string> keys_;
  std::map<std::string, std::set<std::string>> members_;
};

}  // namespace

// An empty result means that no disagreement was found. Checks do not stop at the first problem,
// so one broken job can be reported several times.
std::vector<std::string> redis_job_index_problems(const RedisBackend& backend) {
  std::vector<std::string> problems;
  const auto problem = [&](const std::string& what, const std::string& id) { problems.push_back(what + ": " + id); };
  Snapshot store(backend);
  const std::string job_prefix = redis_key(backend, {"job", ""});
  const std::string all_key = redis_key(backend, {"jobs", "all"});
  const std::string cancel_key = redis_key(backend, {"jobs", "cancel_requested"});
  // Takes in all keys under "queue", pending and held sets alike; they are read as sorted sets
  // further down.
  const auto queue_keys = store.keys_under(redis_key(backend, {"queue", ""}));
  const auto by_queue_keys = store.keys_under(redis_key(backend, {"jobs", "by_queue", ""}));
  const auto by_task_keys = store.keys_under(redis_key(backend, {"jobs", "by_task", ""}));
  const auto debounce_keys = store.keys_under(redis_key(backend, {"jobs", "debounce", ""}));
  const auto count_keys = store.keys_under(redis_key(backend, {"ns_jobs", ""}));
  const auto counted_queue_keys = store.keys_under(redis_key(backend, {"ns_queues", ""}));

  // Lists the plain sets that the checks below look into. A new check on another set must add its
  // key here, or to sorted_sets if it is scored.
  std::vector<std::string> sets = {cancel_key};
  for (const JobStatus status : kStatuses) {
    sets.push_back(redis::status_set_key(backend, status));
    sets.push_back(redis::archived_status_set_key(backend, status));
  }
  sets.insert(sets.end(), by_queue_keys.begin(), by_queue_keys.end());
  sets.insert(sets.end(), by_task_keys.begin(), by_task_keys.end());
  sets.insert(sets.end(), count_keys.begin(), count_keys.end());
  sets.insert(sets.end(), counted_queue_keys.begin(), counted_queue_keys.end());
  store.read_members(sets, false);
  std::vector<std::string> sorted_sets = {all_key, redis::expiring_key(backend)};
  sorted_sets.insert(sorted_sets.end(), queue_keys.begin(), queue_keys.end());
  sorted_sets.insert(sorted_sets.end(), debounce_keys.begin(), debounce_keys.end());
  store.read_members(sorted_sets, true);

  // A job of a namespace is in the count set of its namespace, queue and
  // status, and its queue among the namespace's; each member of a count set
  // is a job so counted.
  std::set<std::pair<std::string, std::string>> count_members;
  // Does two jobs: it reports a job missing from its namespace's sets, and it notes the pair of
  // key and id that the job accounts for. The reverse check below relies on those pairs.
  const auto counted = [&](const Job& job) {
    if (!job.namespace_) return;
    const std::string key = redis::namespace_count_key(backend, *job.namespace_, job.queue, job.status);
    if (!store.is_member(key, job.id)) problem("not in its namespace's count", job.id);
    if (!store.is_member(redis::namespace_queues_key(backend, *job.namespace_), job.queue)) {
      problem("queue not among its namespace's", job.id);
    }
    // Noted even if the job is missing from the set, as this records what should be there.
    count_members.emplace(key, job.id);
  };

  // Records to indexes.
  const auto live = store.records(store.keys_under(job_prefix, true));
  // Gives an empty optional both for an id without a record and for a record that does not read,
  // so callers test a single condition. The static value keeps the returned reference valid.
  const auto live_job = [&](const std::string& id) -> const std::optional<Job>& {
    static const std::optional<Job> none;
    const auto found = live.find(redis::job_key(backend, id));
    return found == live.end() ? none : found->second;
  };
  for (const auto& [key, job] : live) {
    const std::string id = key.substr(job_prefix.size());
    if (!job) {
      problem("unreadable record", id);
      // Nothing further can be checked without the job's fields. Index entries with this id are
      // reported again by the reverse checks.
      continue;
    }
    // Finished jobs belong under the archived keys; only Pending and Running ones may have a live
    // record.
    if (job->status != JobStatus::Pending && job->status != JobStatus::Running) problem("finished job still live", id);
    if (!store.is_member(redis::status_set_key(backend, job->status), id)) problem("not in its status", id);
    if (!store.is_member(redis::by_queue_key(backend, job->queue), id)) problem("not in its queue", id);
    if (!store.is_member(redis::by_task_key(backend, job->task_name), id)) problem("not in its task", id);
    if (!store.is_member(all_key, id)) problem("not in jobs:all", id);
    if (job->debounce_key &&
        !store.is_member(redis::debounce_key(backend, job->namespace_, *job->debounce_key), id)) {
      problem("not in its debounce set", id);
    }
    // Compares both ways: an expiry without an index entry and an index entry without an expiry
    // are both problems.
    if (job->expires_at.has_value() != store.is_member(redis::expiring_key(backend), id)) {
      problem("expiry and expiring index disagree", id);
    }
    if (store.exists(redis::archived_key(backend, id))) problem("live and archived", id);
    counted(*job);
    // A job held by a claim is still due, until it is set aside.
    const bool due = store.is_member(redis::queue_pending_key(backend, job->queue, job->namespace_), id) ||
                     store.is_member(redis::queue_held_key(backend, job->queue, job->namespace_), id);
    const bool waiting = store.exists(redis::awaiting_key(backend, id));
    // Exactly one of the two must hold. In neither place is false == false, in both is true ==
    // true, and each is reported; due but not waiting passes.
    if (job->status == JobStatus::Pending && due == waiting) problem("pending, neither or both due and waiting", id);
    if (job->status == JobStatus::Running && (due || waiting)) problem("running, still due or waiting", id);
    // The comparison counts only for a Running job. A Pending job found in the cancel set is
    // caught by the loop over that set further down.
    if (job->cancel_requested != store.is_member(cancel_key, id) && job->status == JobStatus::Running) {
      problem("cancel flag and set disagree", id);
    }
  }

  // Indexes to records.
  std::vector<std::string> archived_keys;
  // Archived records are found through their status sets, so an archived record that is in none of
  // them is not read here.
  for (const JobStatus status : kStatuses) {
    for (const std::string& id : store.members(redis::archived_status_set_key(backend, status))) {
      archived_keys.push_back(redis::archived_key(backend, id));
    }
  }
  const auto archived = store.records(archived_keys);
  for (const JobStatus status : kStatuses) {
    for (const std::string& id : store.members(redis::status_set_key(backend, status))) {
      const auto& job = live_job(id);
      // Covers an entry left behind by a status change: an id still in the Pending set whose
      // record says Running is reported.
      if (!job || job->status != status) problem("status set without its record", id);
    }
    for (const std::string& id : store.members(redis::archived_status_set_key(backend, status))) {
      // The ids come from the same sets that filled archived_keys, so the lookup uses keys that
      // were asked for above.
      const auto& job = archived.at(redis::archived_key(backend, id));
      if (!job || job->status != status) problem("archived status set without its record", id);
      // Archived jobs count towards their namespace too, so they must be noted before the count
      // sets are checked below.
      if (job) counted(*job);
    }
  }
  // Runs after the live and archived passes, when count_members is complete. Run any earlier, it
  // would report valid members as having no job.
  for (const std::string& key : count_keys) {
    for (const std::string& id : store.members(key)) {
      if (!count_members.contains({key, id})) problem("namespace count without its job", id);
    }
  }
  // A namespace lists a queue while one of its count sets holds a job.
  const std::size_t namespace_at = redis_key(backend, {"ns_queues", ""}).size();
  for (const std::string& key : counted_queue_keys) {
    // The key holds the namespace in encoded form; it is decoded because namespace_count_key takes
    // the plain name, as it does from a job.
    const std::string namespace_ = redis::decode_name(std::string_view(key).substr(namespace_at));
    for (const std::string& queue : store.members(key)) {
      const bool held = std::any_of(std::begin(kStatuses), std::end(kStatuses), [&](JobStatus status) {
        // Redis deletes a set when its last member is removed, so the existence of the key is
        // enough to show that a job is counted there.
        return store.exists(redis::namespace_count_key(backend, namespace_, queue, status));
      });
      if (!held) problem("namespace lists a queue without a job", queue);
    }
  }
  // Asks only that a readable live record exists for the id. Whether the record's own fields lead
  // to the right index is checked in the pass from records to indexes.
  const auto live_index = [&](const std::vector<std::string>& keys, const char* what) {
    for (const std::string& key : keys) {
      for (const std::string& id : store.members(key)) {
        if (!live_job(id)) problem(what, id);
      }
    }
  };
  live_index(by_queue_keys, "queue index without its record");
  live_index(by_task_keys, "task index without its record");
  live_index(debounce_keys, "debounce index without its record");
  live_index({all_key}, "jobs:all without its record");
  live_index({redis::expiring_key(backend)}, "expiring index without its record");
  for (const std::string& key : queue_keys) {
    for (const std::string& id : store.members(key)) {
      // The key is rebuilt from the record's queue and namespace and compared with the key the id
      // was found under, so a Pending job in another queue's set is reported as well.
      const auto& job = live_job(id);
      if (!job || job->status != JobStatus::Pending ||
          (redis::queue_pending_key(backend, job->queue, job->namespace_) != key &&
           redis::queue_held_key(backend, job->queue, job->namespace_) != key)) {
        problem("pending or holding set without its Pending record", id);
      }
    }
  }
  for (const std::string& id : store.members(cancel_key)) {
    const auto& job = live_job(id);
    // A request must go when its job stops running, so an id whose job is archived or back to
    // Pending is a problem here.
    if (!job || job->status != JobStatus::Running) problem("cancel request of no running job", id);
  }

  // Bytes to records: a payload or result key outliving its job, or a
  // dead letter's payload its entry, is a leak no reader ever finds.
  const auto owner_of = [](const std::string& key, std::string_view start) -> std::optional<std::string> {
    for (const std::string_view kind : {":payload", ":result"}) {
      if (key.ends_with(kind)) {
        // Cuts the id out between prefix and suffix: for "job:j1:payload" with start "job:", 14 -
        // 4 - 8 leaves the two characters "j1", which are then decoded.
        return redis::decode_name(std::string_view(key).substr(start.size(), key.size() - start.size() - kind.size()));
      }
    }
    // Other keys, such as the record itself or its awaiting key, hold no bytes and give no owner.
    return std::nullopt;
  };
  for (const std::string& key : store.keys_under(job_prefix)) {
    // A completion's staged result lives only within its transaction.
    if (key.ends_with(":staged")) problem("staged bytes left behind", key);
    const auto id = owner_of(key, job_prefix);
    // Either record will do, since the bytes may belong to a live or to an archived job.
    if (id && !store.exists(redis::job_key(backend, *id)) && !store.exists(redis::archived_key(backend, *id))) {
      problem("bytes without their job", *id);
    }
  }
  const std::string dlq_prefix = redis_key(backend, {"dlq", ""});
  for (const std::string& key : store.keys_under(dlq_prefix)) {
    const auto id = owner_of(key, dlq_prefix);
    // Dead letters have a single record key, so there is no second place to look before reporting.
    if (id && !store.exists(redis::dead_letter_key(backend, *id))) problem("bytes without their dead letter", *id);
  }
  return problems;
}

}  // namespace drovek::testing
