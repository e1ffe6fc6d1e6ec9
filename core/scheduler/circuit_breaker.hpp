#pragma once
// The circuit breaker of a task: after enough failures close together the
// task stops being dispatched for a cool-down, then a few probe jobs decide
// whether it closes again. The record lives in storage so every worker on
// the backend shares it; the transitions below are pure, the storage
// operations load, apply and store.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/scheduler/config.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/circuit_breaker_state.hpp"

namespace drovek::scheduler {

// A new Closed record with the settings, every count 0, no instants.
CircuitBreakerState breaker_initial(const std::string& task_name, const BreakerSettings& settings);

struct BreakerVerdict {
  bool allowed = false;
  bool changed = false;  // the record must be stored
};

BreakerVerdict breaker_apply_allow(CircuitBreakerState& st, std::int64_t now);
// Both answer whether the record changed.
bool breaker_apply_failure(CircuitBreakerState& st, std::int64_t now);
bool breaker_apply_success(CircuitBreakerState& st, std::int64_t now);

// The breaker records of one poll pass: the first job of a task reads its
// record, the others of the pass are judged on that copy, and what changed
// is stored once when the pass ends (a failing store is logged).
class BreakerPass {
 public:
  explicit BreakerPass(const StorageBackend& backend) : backend_(backend) {}
  BreakerPass(const BreakerPass&) = delete;
  BreakerPass& operator=(const BreakerPass&) = delete;
  ~BreakerPass();

  // As breaker_allow.
  Result<bool> allow(const std::string& task_name, std::int64_t now);

 private:
  struct Held {
    std::optional<CircuitBreakerState> record;
    bool changed = false;
  };
  const StorageBackend& backend_;
  std::map<std::string, Held> held_;
};

// A task without a record is never blocked, and its counts are not kept.
// An existing record keeps its stored settings, even when `settings` differ:
// workers sharing a backend must agree on one breaker.
Status breaker_register(const StorageBackend& backend, const std::string& task_name, const BreakerSettings& settings);
Result<bool> breaker_allow(const StorageBackend& backend, const std::string& task_name, std::int64_t now);
Status breaker_record_failure(const StorageBackend& backend, const std::string& task_name, std::int64_t now);
Status breaker_record_success(const StorageBackend& backend, const std::string& task_name, std::int64_t now);
// `count` successes of the task at once: one read and at most one write of
// its record, however many jobs of it a batch completed.
Status breaker_record_successes(const StorageBackend& backend, const std::string& task_name, std::size_t count,
                                std::int64_t now);
// `count` failures of one task at once, as many calls of
// breaker_record_failure would count them, with one read of its record.
Status breaker_record_failures(const StorageBackend& backend, const std::string& task_name, std::size_t count,
                               std::int64_t now);

}  // namespace drovek::scheduler
