#pragma once
// The core's single error type. Everything below the Python layer returns it
// as a value; the Python layer raises RuntimeError with `to_string()`.
#include <cstdint>
#include <string>

namespace drovek {

enum class ErrorKind : std::uint8_t {
  Storage,
  Pool,
  Redis,
  Json,
  JobNotFound,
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
  // `last_error` is the last connection error the pool recorded, empty when none.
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

  // The fixed, user-visible text of the error.
  std::string to_string() const;

 private:
  ErrorKind kind_;
  std::string detail_;
  std::uint32_t required_ = 0;
  std::uint32_t speaks_ = 0;
};

}  // namespace drovek
