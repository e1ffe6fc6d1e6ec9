#pragma once
// Job records a claim cannot take. A record under job:{id} that is not a
// string, not Job JSON, names another id, has a member of the wrong type,
// whose payload key holds something other than a string, or whose payload
// key is gone while the record says the job has arguments, would fail
// every claim that reaches it, for every job of the queue, leave its job
// Running with nobody to run it, or run it without its arguments. Such a
// job is set aside once instead, as SQLite sets aside a row it cannot read:
// it leaves the record's key and every index of the live jobs, so that no
// count, listing or bulk call meets it again, and becomes a dead letter
// made of what the record still gives (its id, queue, task and settings
// where they read; the payload key is copied to the entry's), whose error
// names the record's key and why; the job itself ends Dead in the archive
// with that error, as a job that failed for good does, so that the counts
// of dead jobs take it; the jobs waiting on it fail as a dead-lettered
// job's dependents do. An ERROR names it as well.
//
// The claim's script only takes such a record out of its walk, into the
// holding set beside the pending set it was met in (job_codec.hpp), and
// hands what that set holds over, a batch per call; each is then set aside
// by a script of its own, which moves it only while it is still where and
// what the claim found: of two claims that hand it over, one moves it and
// logs, and a process that stops in between leaves it held, for a later
// claim to hand over again. A job whose record is gone while it is still
// Pending (an evicting server drops keys) is set aside the same way, from
// its id and the queue and namespace it was held under. Meanwhile a held
// job still counts and lists as Pending, as its record says.
//
//   jobs:set_aside             hash   id -> why, written by a claim of the
//                                     earlier version, which took the job
//                                     out of its pending set and left the
//                                     rest; opening the store sets each of
//                                     them aside as above.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// Lua for the job scripts, after the prelude (job_lua.hpp):
// `record_fault(id, json)` answers the decoded record, or nil and why it
// cannot be taken; `payload_fault(id, rec)` the length of the job's payload
// key (0 for none), or nil and why it cannot be read: it holds no string,
// or it is gone while the record says the job has arguments.
std::string record_checks_lua();

// A record a claim could not take, as the claim read it.
struct UnclaimableRecord {
  std::string id;
  std::string why;
  // Its text; none when the key holds something other than a string.
  std::optional<std::string> record;
  // The queue and namespace it was met under, for a record that does not
  // say them itself.
  std::string queue;
  std::optional<std::string> namespace_;
};

// Where the record must still be, besides holding what was read, for the
// move to go ahead.
struct SetAsideGuard {
  enum class Place {
    Held,     // in the holding set `at`
    Claimed,  // running under the claim whose text is `at`
    Noted,    // under jobs:set_aside
  };
  Place place;
  std::string at;
};

// Sets the job aside as above, and logs its ERROR, when the guard holds;
// otherwise another caller has moved it already and nothing happens.
Status set_aside_record(const RedisBackend& backend, Connection& connection, const UnclaimableRecord& found,
                        const SetAsideGuard& guard);

// Sets aside every job a claim of the earlier version noted under
// jobs:set_aside, a batch at a time.
Status set_aside_noted_records(const RedisBackend& backend);

}  // namespace drovek::redis
