#include "core/storage/redis/periodic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <tuple>

#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/scan.hpp"
#include "core/storage/redis/score_page.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek {

namespace {

constexpr std::array<json::StructField, 12> kFields = {{
    {"name", true},
    {"task_name", true},
    {"cron_expr", true},
    {"args", false},
    {"kwargs", false},
    {"queue", true},
    {"enabled", true},
    {"last_run", false},
    {"next_run", true},
    {"timezone", false},
    // Absent from the records of a store written before schedules belonged
    // to a namespace, whose namespace is therefore not known; null names
    // none.
    {"namespace", false},
    // False in a record of no namespace known that this version rewrote (a
    // pause, an advance), which then names none. A record without it was
    // written by the version before, which named in "namespace" the
    // namespace a schedule was registered from, none included.
    {"namespace_recorded", false},
}};
// The array form of such a record holds the first ten values.
constexpr json::StructShape kShape{"PeriodicEntry", kFields, kFields.size() - 2};

// A record changed by a concurrent writer is read again, a bounded number
// of times.
constexpr int kWriteAttempts = 16;

// A schedule named "due" has its record beside the index, under an escaped
// key.
std::string record_key(const RedisBackend& backend, std::string_view name) {
  return redis_record_key(backend, "periodic", name);
}
// The due index of the schedules of no namespace known keeps the key that
// held every schedule before they had a namespace, so a store written then
// has them where they belong. Those registered without a namespace have a
// key beside it that no namespace's index can have.
std::string unrecorded_due_key(const RedisBackend& backend) { return redis_key(backend, {"periodic", "due"}); }

// The namespace's due index.
std::string due_key(const RedisBackend& backend, const std::optional<std::string>& namespace_) {
  if (!namespace_) return redis_key(backend, {"periodic", "no_namespace", "due"});
  return redis_key(backend, {"periodic", "due", *namespace_});
}

// The due index that this version keeps the schedule's entry in while it
// is enabled.
std::string due_key_of(const RedisBackend& backend, const PeriodicTaskRecord& task) {
  return task.namespace_recorded ? due_key(backend, task.namespace_) : unrecorded_due_key(backend);
}

// Also sets `flagged` to whether the record holds the "namespace_recorded"
// member, which the records of the version before lack.
Result<PeriodicTaskRecord> decode_entry(std::string_view text, bool& flagged) {
  PeriodicTaskRecord t;
  t.namespace_recorded = false;
  bool named = false;
  bool has_flag = false;
  DROVEK_TRY(json::read_struct_document(text, kShape, [&](json::Reader& r, std::size_t index) -> Status {
    const auto text_of = [&](std::string& field) -> Status {
      DROVEK_TRY_ASSIGN(field, r.read_string());
      return {};
    };
    const auto bytes = [&] { return r.read_bytes(); };
    switch (index) {
      case 0: return text_of(t.name);
      case 1: return text_of(t.task_name);
      case 2: return text_of(t.cron_expr);
      case 3: return json::read_optional(r, t.args, bytes);
      case 4: return json::read_optional(r, t.kwargs, bytes);
      case 5: return text_of(t.queue);
      case 6: {
        DROVEK_TRY_ASSIGN(t.enabled, r.read_bool());
        return {};
      }
      case 7: return json::read_optional(r, t.last_run, [&] { return r.read_i64(); });
      case 8: {
        DROVEK_TRY_ASSIGN(t.next_run, r.read_i64());
        return {};
      }
      case 9: return json::read_optional(r, t.timezone, [&] { return r.read_string(); });
      case 10:
        named = true;
        return json::read_optional(r, t.namespace_, [&] { return r.read_string(); });
      default: {
        has_flag = true;
        DROVEK_TRY_ASSIGN(t.namespace_recorded, r.read_bool());
        return {};
      }
    }
  }));
  // Without the flag, the member's presence says whether the namespace was
  // recorded: the version before recorded it, null for none, and earlier
  // ones wrote no such member.
  if (t.namespace_ || (named && !has_flag)) t.namespace_recorded = true;
  flagged = has_flag;
  return t;
}

// A record as read, and the due index that holds its entry: the version
// before this one kept a schedule registered without a namespace in
// periodic:due, which its first write here moves to its own index.
struct Held {
  PeriodicTaskRecord task;
  std::string index;
};

Result<Held> read_held(const RedisBackend& backend, std::string_view text) {
  bool flagged = false;
  DROVEK_TRY_ASSIGN(PeriodicTaskRecord task, decode_entry(text, flagged));
  std::string index = !flagged && !task.namespace_ ? unrecorded_due_key(backend) : due_key_of(backend, task);
  return Held{std::move(task), std::move(index)};
}

// The due indexes a namespace fires from: its own, and that of the
// schedules of no namespace known.
std::array<std::string, 2> due_keys_reached(const RedisBackend& backend,
                                            const std::optional<std::string>& namespace_) {
  return {due_key(backend, namespace_), unrecorded_due_key(backend)};
}

// A schedule the namespace reaches: its own, or one of no namespace known.
bool reached_from(const PeriodicTaskRecord& task, const std::optional<std::string>& namespace_) {
  return !task.namespace_recorded || task.namespace_ == namespace_;
}

// KEYS: the record, the due index it goes to, the one it was read from.
// ARGV: the text read ("" for none), the new text, the due score ("" to
// leave the index), the name. Writes only while the record is still the
// text read; answers 1 when it wrote.
const redis::Script kWriteScript(R"lua(
if (redis.call('GET', KEYS[1]) or '') ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
if KEYS[3] ~= KEYS[2] then redis.call('ZREM', KEYS[3], ARGV[4]) end
if ARGV[3] == '' then
  redis.call('ZREM', KEYS[2], ARGV[4])
else
  redis.call('ZADD', KEYS[2], ARGV[3], ARGV[4])
end
return 1
)lua");

// KEYS: the record, its due index. ARGV: the text read, the name. Deletes
// the record and its index entry only while the record is still the text
// read; answers 1 when it deleted.
const redis::Script kDeleteScript(R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[2])
return 1
)lua");

// Writes `task` over the record read (`held`, none for no record), with
// its entry in its due index following its enabled flag. A record changes
// its index only when a registration takes a schedule of no namespace
// known into its namespace, or when a record of the version before that
// names none is first written; the entry then leaves the index it was in.
Result<bool> write_over(redis::Connection& connection, const RedisBackend& backend, const std::string& read,
                        const std::optional<Held>& held, const PeriodicTaskRecord& task) {
  const std::string index = due_key_of(backend, task);
  return redis::run_script_flag(
      connection, kWriteScript, {record_key(backend, task.name), index, held ? held->index : index},
      {read, redis::encode_periodic_entry(task), task.enabled ? std::to_string(task.next_run) : "", task.name});
}

// Reads the record of the name if the namespace reaches it, and hands it to
// `act` with the text read; `act` answers nothing when that text changed
// meanwhile, and is called again on the new one. Answers false when the
// namespace reaches no record of the name.
Result<bool> with_own_record(
    const RedisBackend& backend, const std::string& name, const std::optional<std::string>& namespace_,
    const std::function<Result<std::optional<bool>>(redis::Connection&, const std::string&, const Held&)>& act) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(const auto reply, connection->command({"GET", record_key(backend, name)}));
    DROVEK_TRY_ASSIGN(const auto read, redis::optional_text(reply));
    if (!read) return false;
    DROVEK_TRY_ASSIGN(const Held held, read_held(backend, *read));
    if (!reached_from(held.task, namespace_)) return false;
    DROVEK_TRY_ASSIGN(const std::optional<bool> done, act(*connection, *read, held));
    if (done) return *done;
  }
  return CoreError::redis("periodic task " + name + " kept changing while it was written");
}

// Lets `change` edit a record the namespace reaches (false: leave it as it
// is) and writes it back over the text read, in the index it was in.
// Answers whether it wrote; a missing record is never written.
Result<bool> change_record(const RedisBackend& backend, const std::string& name,
                           const std::optional<std::string>& namespace_,
                           const std::function<bool(PeriodicTaskRecord&)>& change) {
  return with_own_record(
      backend, name, namespace_,
      [&](redis::Connection& connection, const std::string& read, const Held& held) -> Result<std::optional<bool>> {
        PeriodicTaskRecord task = held.task;
        if (!change(task)) return std::optional<bool>{false};
        DROVEK_TRY_ASSIGN(const bool wrote, write_over(connection, backend, read, held, task));
        return wrote ? std::optional<bool>{true} : std::nullopt;
      });
}

}  // namespace

namespace redis {

std::string encode_periodic_entry(const PeriodicTaskRecord& task) {
  json::Writer writer;
  writer.begin_object();
  writer.key("name").string(task.name);
  writer.key("task_name").string(task.task_name);
  writer.key("cron_expr").string(task.cron_expr);
  writer.key("args").optional_bytes(task.args);
  writer.key("kwargs").optional_bytes(task.kwargs);
  writer.key("queue").string(task.queue);
  writer.key("enabled").boolean(task.enabled);
  writer.key("last_run");
  if (task.last_run) {
    writer.integer(*task.last_run);
  } else {
    writer.null();
  }
  writer.key("next_run").integer(task.next_run);
  writer.key("timezone").optional_string(task.timezone);
  writer.key("namespace").optional_string(task.namespace_);
  writer.key("namespace_recorded").boolean(task.namespace_recorded);
  writer.end_object();
  return writer.take();
}

Result<PeriodicTaskRecord> decode_periodic_entry(std::string_view text) {
  bool flagged = false;
  return decode_entry(text, flagged);
}

}  // namespace redis

Result<bool> redis_register_periodic(const RedisBackend& backend, const PeriodicTaskRecord& task) {
  PeriodicTaskRecord fresh = task;
  fresh.last_run.reset();
  fresh.namespace_recorded = true;
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    // A registration replaces what it finds of its own namespace, or of no
    // namespace known, so it writes over the text it read; another writer
    // in between only means another round. A record of another namespace
    // keeps the name.
    DROVEK_TRY_ASSIGN(const auto reply, connection->command({"GET", record_key(backend, task.name)}));
    DROVEK_TRY_ASSIGN(const auto read, redis::optional_text(reply));
    std::optional<Held> held;
    if (read) {
      DROVEK_TRY_ASSIGN(held, read_held(backend, *read));
      if (!reached_from(held->task, task.namespace_)) return false;
    }
    DROVEK_TRY_ASSIGN(const bool wrote, write_over(*connection, backend, read.value_or(""), held, fresh));
    if (wrote) return true;
  }
  return CoreError::redis("periodic task " + task.name + " kept changing while it was registered");
}

Result<std::vector<PeriodicTaskRecord>> redis_list_periodic(const RedisBackend& backend,
                                                            const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::vector<PeriodicTaskRecord> tasks;
  // The due indexes are sorted sets, which a scan for strings passes over.
  DROVEK_TRY(redis::scan_keys(*connection, redis_key_pattern(backend, {"periodic"}), "string", 100,
                              [&](const std::vector<std::string>& keys) -> Status {
                                DROVEK_TRY_ASSIGN(auto page, redis::read_records(*connection, keys,
                                                                                 redis::decode_periodic_entry));
                                for (auto& task : page) {
                                  if (reached_from(task, namespace_)) tasks.push_back(std::move(task));
                                }
                                return {};
                              }));
  return tasks;
}

Result<std::vector<PeriodicTaskRecord>> redis_due_periodic(const RedisBackend& backend,
                                                           const std::optional<std::string>& namespace_,
                                                           std::int64_t from, std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::vector<redis::Command> reads;
  for (const std::string& index : due_keys_reached(backend, namespace_)) {
    reads.push_back({"ZRANGEBYSCORE", index, std::to_string(from), std::to_string(now)});
  }
  DROVEK_TRY_ASSIGN(const auto replies, connection->pipeline(reads));
  std::vector<std::string> keys;
  for (const auto& reply : replies) {
    DROVEK_TRY_ASSIGN(const auto names, redis::texts(reply));
    for (const std::string& name : names) keys.push_back(record_key(backend, name));
  }
  DROVEK_TRY_ASSIGN(auto tasks, redis::read_records(*connection, keys, redis::decode_periodic_entry));
  // Between the indexes' read and the records', a schedule may have been
  // deleted and its name registered by another namespace, or taken by one.
  // A name read from both indexes, as it moved between them, is one task.
  std::erase_if(tasks, [&](const PeriodicTaskRecord& task) { return !task.enabled || !reached_from(task, namespace_); });
  std::sort(tasks.begin(), tasks.end(),
            [](const auto& a, const auto& b) { return std::tie(a.next_run, a.name) < std::tie(b.next_run, b.name); });
  tasks.erase(std::unique(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
              tasks.end());
  return tasks;
}

Result<std::optional<std::int64_t>> redis_next_periodic_run(const RedisBackend& backend,
                                                            const std::optional<std::string>& namespace_,
                                                            std::int64_t after) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::vector<redis::Command> reads;
  for (const std::string& index : due_keys_reached(backend, namespace_)) {
    reads.push_back({"ZRANGEBYSCORE", index, fmt::format("({}", after), "+inf", "WITHSCORES", "LIMIT", "0", "1"});
  }
  DROVEK_TRY_ASSIGN(const auto replies, connection->pipeline(reads));
  std::optional<std::int64_t> earliest;
  for (const auto& reply : replies) {
    DROVEK_TRY_ASSIGN(const auto first, redis::texts(reply));
    if (first.size() != 2) continue;
    const std::int64_t run = redis::score_position(first[1]);
    if (!earliest || run < *earliest) earliest = run;
  }
  return earliest;
}

Result<bool> redis_pause_periodic(const RedisBackend& backend, const std::string& name,
                                  const std::optional<std::string>& namespace_, bool enabled) {
  return change_record(backend, name, namespace_, [&](PeriodicTaskRecord& task) {
    task.enabled = enabled;
    return true;
  });
}

Result<bool> redis_delete_periodic(const RedisBackend& backend, const std::string& name,
                                   const std::optional<std::string>& namespace_) {
  return with_own_record(
      backend, name, namespace_,
      [&](redis::Connection& connection, const std::string& read, const Held& held) -> Result<std::optional<bool>> {
        DROVEK_TRY_ASSIGN(const bool deleted,
                          redis::run_script_flag(connection, kDeleteScript, {record_key(backend, name), held.index},
                                                 {read, name}));
        return deleted ? std::optional<bool>{true} : std::nullopt;
      });
}

Result<bool> redis_advance_periodic(const RedisBackend& backend, const std::string& name,
                                    const std::optional<std::string>& namespace_, std::int64_t expected_next_run,
                                    std::optional<std::int64_t> last_run, std::int64_t next_run) {
  return change_record(backend, name, namespace_, [&](PeriodicTaskRecord& task) {
    if (task.next_run != expected_next_run) return false;
    task.last_run = last_run;
    task.next_run = next_run;
    return true;
  });
}

}  // namespace drovek
