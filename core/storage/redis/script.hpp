#pragma once
// Server-side Lua scripts: what must read and write as one step on the
// server runs as one. A script goes out by its SHA-1 digest (EVALSHA); a
// server that does not hold it (after a restart or SCRIPT FLUSH) answers
// NOSCRIPT, and the script is loaded and the call sent once more. Nothing
// remembers which scripts the server holds.
//
// A script is a constant at namespace scope, text and digest made when the
// library loads, never a function's `static`: a process forked while
// another thread was still building such a static on its first use would
// wait for ever on its own first use, for a thread it does not have. Its
// text is made by plain functions (names_lua, job_script, ...), which keep
// nothing of their own, so the order in which files' constants are built
// does not matter.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

class Script {
 public:
  explicit Script(std::string text);
  const std::string& text() const { return text_; }
  const std::string& digest() const { return digest_; }

 private:
  std::string text_;
  std::string digest_;
};

// The script's reply; an error reply is CoreError::Redis.
Result<Reply> run_script(Connection& connection, const Script& script, const std::vector<std::string>& keys,
                         const std::vector<std::string>& args);
// `writes`, then the script, as one MULTI/EXEC; the script's reply. A big
// value goes to the server as the argument of a plain write, which the
// server keeps as it came: passed to a script, it would be copied into Lua
// and out again, holding the server meanwhile. The writes must be ones
// that may be made twice: a server without the script runs them once more
// with it. Whatever a refusing script must undo of them, it undoes itself.
Result<Reply> run_script_after(Connection& connection, const std::vector<Command>& writes, const Script& script,
                               const std::vector<std::string>& keys, const std::vector<std::string>& args);
// For a script that answers 1 for yes and anything else for no.
Result<bool> run_script_flag(Connection& connection, const Script& script, const std::vector<std::string>& keys,
                             const std::vector<std::string>& args);

// A 64-bit float as an argument: the shortest decimal that reads back to
// the same value; "inf", "-inf" and "NaN" otherwise.
std::string script_number(double value);

}  // namespace drovek::redis
