#pragma once
// What a claim's script answers, read into the jobs it claimed: the claim
// itself and the read of its receipt after a lost reply answer alike. The
// records the script hands over as ones it cannot take are set aside here
// (set_aside.hpp), once the claimed jobs are read.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// Lua for the claim scripts, after the prelude (job_lua.hpp):
// `payload_reply(id, length)`, a claimed job's payload as the claim answers
// it: its bytes up to 64 KiB, else only their length, and the caller reads
// them with a GET of their own (a script copies a value through Lua and out
// again, slowly for a big one); nil without a payload key, or with one that
// is no string (the claim sets such a job aside before it gets here).
// `length` is the key's, when the caller has read it.
std::string payload_reply_lua();

// The jobs of a reply of two lists: each claimed job's id, record and
// payload as `payload_reply` gives it, then each record to set aside: its
// id, why, its text (nil when it is gone or no string) and the queue of the
// holding set it is in, of the namespace `namespace_`.
Result<std::vector<Job>> decode_claimed(const RedisBackend& backend, Connection& connection, const Reply& reply,
                                        const std::optional<ExecutionClaim>& claim,
                                        const std::optional<std::string>& namespace_);

}  // namespace drovek::redis
