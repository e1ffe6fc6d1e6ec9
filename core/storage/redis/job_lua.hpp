#pragma once
// The Lua every job script starts with: what a move of a job does to its
// record and its indexes, written once so that each script (a claim, an
// outcome, a cancel) can do its whole move, cascade included, as one step
// on the server. A script's ARGV[1] is the backend's key prefix; it builds
// the job keys from it (one server, no cluster slots to declare), with K
// and R, which escape names as redis_key and redis_record_key do.
//
// The record is edited where it stands: Job JSON is compact with its
// members in a fixed order, and a quote inside a text is always escaped, so
// `"status":` and the like occur once, at the top level. Members are only
// read through cjson, never written back through it, since it would round
// 64-bit numbers. A job's bytes are not in its record (job_codec.hpp):
// they stay under their own keys through every move, so no move parses
// them, and only a dead letter copies the payload (COPY, on the server).
#include <string>

#include "core/storage/redis/script.hpp"

namespace drovek::redis {

// A script of the prelude followed by `body`.
Script job_script(const std::string& body);

}  // namespace drovek::redis
