#pragma once
// How a name a caller chooses (a queue, task, topic, subscription, lock,
// periodic schedule, worker, job id, ...) stands as one level of a key.
// Keys join their levels with ":", so a name is escaped before it goes in:
// "%", ":" and "|" (the separator of subscription members) are written as
// %25, %3A and %7C. A name therefore never adds levels of its own, two
// names never give one level, and plain names ("default", "emails.send",
// "my-queue", "a_b") keep the keys they always had. The glob characters
// stay as they are: the SCAN patterns escape them (`redis_key_pattern`).
//
// A few families keep fixed keys on the level of their records (cb:all
// beside cb:{task}, periodic:due beside periodic:{name}, archived:all and
// archived:expiry beside archived:{id}, dlq:all beside dlq:{id}). There a
// name equal to one of those is written with its first byte escaped as
// well ("all" becomes %61ll), so that no name addresses an index.
//
// The scripts that build keys from names on the server do the same with
// the Lua of `names_lua`, made here from the same tables.
#include <string>
#include <string_view>

namespace drovek::redis {

std::string encode_name(std::string_view name);

// encode_name, and a name equal to a fixed key of `family` on the level of
// its records escaped so that it cannot be that key.
std::string encode_record_name(std::string_view family, std::string_view name);

// A level read back from a key as the name it encodes. A "%" not followed
// by two hexadecimal digits stands for itself.
std::string decode_name(std::string_view level);

// Lua defining N(name) and NR(family, name), which give what encode_name
// and encode_record_name give; the scripts that build keys put it first.
std::string names_lua();

}  // namespace drovek::redis
