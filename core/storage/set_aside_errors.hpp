#pragma once
// The error a job set aside by a claim ends with, in its dead letter and in
// its archived record alike (sql_ops/unreadable_jobs.hpp,
// redis/set_aside.hpp): "set aside by a claim: " and why. The text is all
// that marks such a job, in this version's stores as in an earlier
// version's, and it tells whether the job still holds what running it again
// takes. A SQLite row set aside for a value of the wrong type was read whole
// by its rowid: its task, arguments and settings stand, and it may run
// again. A Redis record the claim could not take kept its task and settings
// only as far as they still read, and its arguments only where their key
// still held them; a PostgreSQL row the server could not send kept
// everything but its bytes, its arguments among them. Run again, such a job
// would run without the arguments it was given, or as no task at all. (An
// empty payload, by contrast, is a call without arguments, and runs again
// as it is: only the error tells the two apart.)
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace drovek {

// The error of a job set aside for `why`.
std::string set_aside_error(std::string_view why);
// Why a Redis record under `key` was set aside: the claim could not take
// it, for `fault`.
std::string untaken_record(std::string_view key, std::string_view fault);
// Why a PostgreSQL row was set aside: the server could not send it, in the
// server's words.
std::string unsent_row(std::string_view server_error);

// How the errors of the jobs that cannot run again begin, for a store that
// picks what it runs again by its own search.
std::span<const std::string_view> lost_work_error_starts();

// Whether the job set aside with `error` lost what running it again
// takes: false for a job that can run again, any job not set aside among
// them. What it lost and why, its error says in the set-aside's own words.
bool set_aside_without_its_work(const std::optional<std::string>& error);

}  // namespace drovek
