#include "core/storage/sqlite/breakers.hpp"

#include <fmt/format.h>

namespace drovek {

namespace {

SqlStatement select_breaker_by_task(const std::string& task_name) {
  return {"SELECT `circuit_breakers`.`task_name`, `circuit_breakers`.`state`, `circuit_breakers`.`failure_count`, "
          "`circuit_breakers`.`last_failure_at`, `circuit_breakers`.`opened_at`, `circuit_breakers`.`half_open_at`, "
          "`circuit_breakers`.`threshold`, `circuit_breakers`.`window_ms`, `circuit_breakers`.`cooldown_ms`, "
          "`circuit_breakers`.`half_open_max_probes`, `circuit_breakers`.`half_open_success_rate`, "
          "`circuit_breakers`.`half_open_probe_count`, `circuit_breakers`.`half_open_success_count`, "
          "`circuit_breakers`.`half_open_failure_count` FROM `circuit_breakers` "
          "WHERE (`circuit_breakers`.`task_name` = ?) LIMIT ?",
          {task_name, std::int64_t{1}}};
}

// The three optional times leave their column out when absent, so the
// replaced row holds NULL there.
SqlStatement replace_breaker(const CircuitBreakerState& s) {
  std::string columns = "`task_name`, `state`, `failure_count`";
  std::vector<SqlValue> binds{s.task_name, s.state, s.failure_count};
  const auto add = [&](std::string_view column, SqlValue value) {
    columns += fmt::format(", `{}`", column);
    binds.push_back(std::move(value));
  };
  if (s.last_failure_at) add("last_failure_at", *s.last_failure_at);
  if (s.opened_at) add("opened_at", *s.opened_at);
  if (s.half_open_at) add("half_open_at", *s.half_open_at);
  add("threshold", s.threshold);
  add("window_ms", s.window_ms);
  add("cooldown_ms", s.cooldown_ms);
  add("half_open_max_probes", s.half_open_max_probes);
  add("half_open_success_rate", s.half_open_success_rate);
  add("half_open_probe_count", s.half_open_probe_count);
  add("half_open_success_count", s.half_open_success_count);
  add("half_open_failure_count", s.half_open_failure_count);
  std::string placeholders = "?";
  for (std::size_t i = 1; i < binds.size(); ++i) placeholders += ", ?";
  return {fmt::format("REPLACE INTO `circuit_breakers` ({}) VALUES ({})", columns, placeholders),
          std::move(binds)};
}

CircuitBreakerState breaker_from_row(const sqlite::Row& row) {
  CircuitBreakerState s;
  s.task_name = row.text(0);
  s.state = row.int32(1);
  s.failure_count = row.int32(2);
  s.last_failure_at = row.opt_int64(3);
  s.opened_at = row.opt_int64(4);
  s.half_open_at = row.opt_int64(5);
  s.threshold = row.int32(6);
  s.window_ms = row.int64(7);
  s.cooldown_ms = row.int64(8);
  s.half_open_max_probes = row.int32(9);
  s.half_open_success_rate = row.real(10);
  s.half_open_probe_count = row.int32(11);
  s.half_open_success_count = row.int32(12);
  s.half_open_failure_count = row.int32(13);
  return s;
}

}  // namespace

Result<std::optional<CircuitBreakerState>> sqlite_load_circuit_breaker(const SqliteBackend& backend,
                                                                       const std::string& task_name) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return connection->query_one<CircuitBreakerState>(select_breaker_by_task(task_name), breaker_from_row);
}

Status sqlite_store_circuit_breaker(const SqliteBackend& backend, const CircuitBreakerState& state) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(replace_breaker(state)));
  return {};
}

}  // namespace drovek
