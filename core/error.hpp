#pragma once
// The core's single error type. Everything below the Python layer returns it
// as a value; the Python layer raises RuntimeError with `to_string()`.
#include <cstdint>
#include <string>
#include <utility>

namespace drovek {

enum class ErrorKind : std::uint8_t {
  Storage,
  Pool,
  Redis,
  Json,
  JobNotFound,
  // An outcome or report named a claim the job no longer runs under: it was
  // taken back from the worker (presumed dead, or timed out) and runs, or
  // ran, elsewhere.
  JobTakenBack,
  TaskNotRegistered,
  Serialization,
  Worker,
  SchedulerError,
  RateLimited,
  Timeout,
  Config,
  DependencyNotFound,
  LockNotAcquired,
  SettingContended,
  ContractMismatch,
  InvalidInput,
  // The graph library's refusals; their texts are shown to whoever built the
  // graph, so each names the node or the path at fault.
  CycleDetected,
  NodeNotFound,
  DuplicateNode,
  Graph,
};

class CoreError {
 public:
  CoreError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static CoreError storage(std::string message) { return {ErrorKind::Storage, std::move(message)}; }
  // `last_error` is the last connection error the pool recorded, empty when
  // none. The store is unreachable for the caller: no connection came.
  static CoreError pool_timeout(const std::string& last_error);
  static CoreError redis(std::string message) { return {ErrorKind::Redis, std::move(message)}; }
  // line 0 means the position is unknown.
  static CoreError json(const std::string& message, std::size_t line = 0, std::size_t column = 0);
  static CoreError contract_mismatch(std::uint32_t required, std::uint32_t speaks);
  static CoreError invalid_input(std::string message) { return {ErrorKind::InvalidInput, std::move(message)}; }

  ErrorKind kind() const { return kind_; }
  // The payload as displayed inside the template (text payloads unchanged).
  const std::string& detail() const { return detail_; }
  std::uint32_t required() const { return required_; }
  std::uint32_t speaks() const { return speaks_; }

  // Whether the store could not be reached or did not answer: the server
  // refused or ended the connection, did not answer in time or was still
  // loading its data, or the pool had no connection to give. The same call
  // may well succeed later, unlike a refusal of what it asked. The kind and
  // the text stay the backend's own, so a message reads as it always did.
  bool store_unreachable() const { return store_unreachable_; }
  // This error, marked as above.
  CoreError unreachable() && {
    store_unreachable_ = true;
    return std::move(*this);
  }
  // The error `kind` and `detail`, marked as `cause` is: for a failure
  // told again in other words.
  static CoreError retold(const CoreError& cause, ErrorKind kind, std::string detail) {
    CoreError error(kind, std::move(detail));
    error.store_unreachable_ = cause.store_unreachable_;
    return error;
  }

  // The fixed, user-visible text of the error.
  std::string to_string() const;

 private:
  ErrorKind kind_;
  std::string detail_;
  std::uint32_t required_ = 0;
  std::uint32_t speaks_ = 0;
  bool store_unreachable_ = false;
};

}  // namespace drovek
