#pragma once
// Job records a claim cannot take. A record under job:{id} that is not a
// string, not Job JSON, names another id, has a member of the wrong type,
// or whose payload key holds something other than a string would fail
// every claim that reaches it, for every job of the queue, or leave its job
// Running with nobody to run it. The claim sets such a job aside once
// instead: it leaves its pending set, its record stays as it is for an
// operator to repair, and
//
//   jobs:set_aside             hash   id -> why its record cannot be taken
//
// names it, beside the ERROR logged as the claim meets it. Everything else
// the claim goes on taking in the same call.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// Lua for the job scripts, after the prelude (job_lua.hpp):
// `record_fault(id, json)` answers the decoded record, or nil and why it
// cannot be taken; `payload_length(id)` the length of the job's payload key
// (0 for none), or nil and why it cannot be read; `set_aside(id, why)`
// notes the job under jobs:set_aside.
const std::string& record_checks_lua();

// Logs the ERROR for a job the claim set aside.
void report_set_aside(const RedisBackend& backend, const std::string& id, const std::string& why);

// A job this claim took whose record the worker cannot read after all: it
// goes back to Pending out of its pending set, loses the claim and is set
// aside, so that it is never left Running. Nothing happens once the job no
// longer runs under the claim.
Status set_aside_claimed(const RedisBackend& backend, Connection& connection, const std::string& id,
                         const std::optional<ExecutionClaim>& claim, const std::string& why);

}  // namespace drovek::redis
