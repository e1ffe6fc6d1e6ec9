#include "core/storage/redis/script.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/storage/redis/sha1.hpp"

namespace drovek::redis {

Script::Script(std::string text) : text_(std::move(text)), digest_(sha1_hex(text_)) {}

namespace {

// Each reload answers a flush that came between a load and its call.
constexpr int kNoscriptReloads = 3;

}  // namespace

Result<Reply> run_script(Connection& connection, const Script& script, const std::vector<std::string>& keys,
                         const std::vector<std::string>& args) {
  Command call{"EVALSHA", script.digest(), std::to_string(keys.size())};
  call.insert(call.end(), keys.begin(), keys.end());
  call.insert(call.end(), args.begin(), args.end());
  DROVEK_TRY_ASSIGN(Reply reply, connection.exchange(call));
  // A SCRIPT FLUSH from anyone may land between our load and the call that
  // follows it, so the load is repeated, a few times at most.
  for (int reload = 0; reload < kNoscriptReloads && reply.is_error() && reply.text.starts_with("NOSCRIPT"); ++reload) {
    DROVEK_TRY(connection.command({"SCRIPT", "LOAD", script.text()}));
    DROVEK_TRY_ASSIGN(reply, connection.exchange(call));
  }
  if (reply.is_error()) return error_reply(reply.text);
  return reply;
}

Result<Reply> run_script_after(Connection& connection, const std::vector<Command>& writes, const Script& script,
                               const std::vector<std::string>& keys, const std::vector<std::string>& args) {
  std::vector<Command> transaction{{"MULTI"}};
  transaction.insert(transaction.end(), writes.begin(), writes.end());
  Command call{"EVALSHA", script.digest(), std::to_string(keys.size())};
  call.insert(call.end(), keys.begin(), keys.end());
  call.insert(call.end(), args.begin(), args.end());
  transaction.push_back(std::move(call));
  transaction.push_back({"EXEC"});
  for (int reload = 0;; ++reload) {
    DROVEK_TRY_ASSIGN(auto replies, connection.pipeline(transaction));
    Reply& done = replies.back();
    if (done.kind != Reply::Kind::Array || done.elements.size() != writes.size() + 1) {
      return CoreError::redis("unexpected reply type: expected the replies of a transaction");
    }
    Reply reply = std::move(done.elements.back());
    // The writes ran without the script: they are made again with it once
    // it is loaded, and a write made twice leaves what it left once.
    if (reload < kNoscriptReloads && reply.is_error() && reply.text.starts_with("NOSCRIPT")) {
      DROVEK_TRY(connection.command({"SCRIPT", "LOAD", script.text()}));
      continue;
    }
    // The writes' refusals first, then the script's own, its text kept.
    for (std::size_t i = 0; i + 1 < done.elements.size(); ++i) {
      if (done.elements[i].is_error()) return CoreError::redis(done.elements[i].text);
    }
    if (reply.is_error()) return CoreError::redis(reply.text);
    return reply;
  }
}

Result<bool> run_script_flag(Connection& connection, const Script& script, const std::vector<std::string>& keys,
                             const std::vector<std::string>& args) {
  DROVEK_TRY_ASSIGN(const Reply reply, run_script(connection, script, keys, args));
  return reply.kind == Reply::Kind::Integer && reply.integer == 1;
}

std::string script_number(double value) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{}", value);
}

}  // namespace drovek::redis
