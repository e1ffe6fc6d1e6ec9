#pragma once
// PyTaskConfig: the settings of one task as the package hands them to
// run_worker. It only holds values; run_worker checks rate texts and words.
#include "python/bind/python.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/bind/convert.hpp"

namespace drovek::python {

struct PyTaskConfig {
  std::string name;
  std::int32_t max_retries = 3;
  double retry_backoff = 1.0;
  std::int64_t timeout = 300;
  std::int32_t priority = 0;
  std::optional<std::string> rate_limit;
  bind::QueueName queue{"default"};
  std::optional<std::int32_t> circuit_breaker_threshold;
  std::optional<std::int64_t> circuit_breaker_window;
  std::optional<std::int64_t> circuit_breaker_cooldown;
  std::optional<std::vector<double>> retry_delays;
  std::optional<std::int64_t> max_retry_delay;
  std::optional<std::int32_t> max_concurrent;
  std::optional<std::int32_t> circuit_breaker_half_open_probes;
  std::optional<double> circuit_breaker_half_open_success_rate;
  std::optional<std::int32_t> max_in_flight_per_task;
  std::optional<std::string> retry_budget;
  std::optional<std::string> on_excess;
};

PyTypeObject* py_task_config_type();

// A copy of the settings held by `object`, under a shared borrow; throws a
// TypeError when it is not a PyTaskConfig.
PyTaskConfig read_py_task_config(PyObject* object);

}  // namespace drovek::python
