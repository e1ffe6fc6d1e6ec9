/*
 * Builds errors whose text needs assembling and turns an error into the message shown to users.
 * The factories put the facts into the detail or into number fields, and to_string adds a prefix
 * chosen by kind. An empty detail is replaced first, so that the prefix does not stand alone.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace drovek {

CoreError CoreError::pool_timeout(const std::string& last_error) {
  std::string detail = "timed out waiting for connection";
  if (!last_error.empty()) detail += ": " + last_error;
  return CoreError(ErrorKind::Pool, std::move(detail)).unreachable();
}

CoreError CoreError::json(const std::string& message, std::size_t line, std::size_t column) {
  if (line == 0) return {ErrorKind::Json, message};
  return {ErrorKind::Json, fmt::format("{} at line {} column {}", message, line, column)};
}

CoreError CoreError::contract_mismatch(std::uint32_t required, std::uint32_t speaks) {
  // The detail stays empty because the two numbers carry the facts, so to_string has to exempt
  // this kind from its check for an empty detail.
  CoreError error(ErrorKind::ContractMismatch, {});
  error.required_ = required;
  error.speaks_ = speaks;
  return error;
}

namespace {

// Kinds whose detail is a name (an id, a key, a task) rather than a message.
bool names_something(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::JobNotFound:
    case ErrorKind::JobTakenBack:
    case ErrorKind::TaskNotRegistered:
    case ErrorKind::RateLimited:
    case ErrorKind::Timeout:
    case ErrorKind::LockNotAcquired:
    case ErrorKind::NodeNotFound:
    case ErrorKind::DuplicateNode: return true;
    default: return false;
  }
}

}  // namespace

std::string CoreError::to_string() const {
  // No caller is handed a bare prefix: a source that said nothing (a
  // PostgreSQL error whose client library gave no message, say) is named
  // as such, and an empty name is shown as one.
  if (detail_.empty() && kind_ != ErrorKind::ContractMismatch && kind_ != ErrorKind::SettingContended) {
    // The recursion ends after one step, since the new detail is not empty. An empty JobNotFound
    // reads "job not found: ''".
    if (names_something(kind_)) return CoreError(kind_, "''").to_string();
    // This kind is printed without a prefix, so the replacement has to say by itself what went
    // wrong.
    if (kind_ == ErrorKind::InvalidInput) return "invalid input: no message came with the failure";
    // An empty Storage error, for instance, reads "storage error: no message came with the
    // failure".
    return CoreError(kind_, "no message came with the failure").to_string();
  }
  switch (kind_) {
    case ErrorKind::Storage: return "storage error: " + detail_;
    case ErrorKind::Pool: return "connection pool error: " + detail_;
    case ErrorKind::Redis: return "redis error: " + detail_;
    case ErrorKind::Json: return "json error: " + detail_;
    case ErrorKind::JobNotFound: return "job not found: " + detail_;
    case ErrorKind::JobTakenBack: return "job taken back from this worker: " + detail_;
    case ErrorKind::TaskNotRegistered: return "task not registered: " + detail_;
    case ErrorKind::Serialization: return "serialization error: " + detail_;
    case ErrorKind::Worker: return "worker error: " + detail_;
    case ErrorKind::SchedulerError: return "scheduler error: " + detail_;
    case ErrorKind::RateLimited: return "rate limit exceeded for: " + detail_;
    case ErrorKind::Timeout: return "job timed out: " + detail_;
    case ErrorKind::Config: return "config error: " + detail_;
    case ErrorKind::DependencyNotFound: return "dependency not found: " + detail_;
    case ErrorKind::LockNotAcquired: return "lock not acquired: " + detail_;
    // The quotes in the text already show an empty name as '', which is why this kind skips the
    // replacement above.
    case ErrorKind::SettingContended:
      return fmt::format("setting '{}' was changed by another writer on every attempt", detail_);
    case ErrorKind::ContractMismatch:
      // The run of blanks is part of the user-visible text; keep it verbatim.
      return fmt::format(
          "storage requires contract {}, but this build speaks contract {}:          "
          "upgrade this process, or lower the floor from one that is already current",
          required_, speaks_);
    case ErrorKind::InvalidInput: return detail_;
    case ErrorKind::CycleDetected: return "Cycle detected: " + detail_;
    case ErrorKind::NodeNotFound: return "Node not found: " + detail_;
    case ErrorKind::DuplicateNode: return "Duplicate node: " + detail_;
    case ErrorKind::Graph: return "Graph error: " + detail_;
  }
  // Reached only by a value that matches no case above; the detail is then returned without a
  // prefix.
  return detail_;
}

}  // namespace drovek
