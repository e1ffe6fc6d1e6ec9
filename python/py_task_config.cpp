#include "python/py_task_config.hpp"

#include <fmt/format.h>

#include "python/bind/class_builder.hpp"

namespace drovek::python {

namespace {

constexpr const char* kDoc =
    "PyTaskConfig(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, rate_limit=None, "
    "queue=..., circuit_breaker_threshold=None, circuit_breaker_window=None, "
    "circuit_breaker_cooldown=None, retry_delays=None, max_retry_delay=None, max_concurrent=None, "
    "circuit_breaker_half_open_probes=None, circuit_breaker_half_open_success_rate=None, "
    "max_in_flight_per_task=None, retry_budget=None, on_excess=None)\n--\n\n"
    "Task configuration exposed to Python.";

using Config = PyTaskConfig;

// The queue's declared default is `...`, standing for "default".
bind::QueueName queue_name(const bind::Ref& queue) {
  if (queue.get() == Py_Ellipsis) return {"default"};
  return bind::convert_with_name<bind::QueueName>("queue", queue.get());
}

Config construct(std::string name, std::int32_t max_retries, double retry_backoff, std::int64_t timeout,
                 std::int32_t priority, std::optional<std::string> rate_limit, bind::Ref queue,
                 std::optional<std::int32_t> circuit_breaker_threshold, std::optional<std::int64_t> circuit_breaker_window,
                 std::optional<std::int64_t> circuit_breaker_cooldown, std::optional<std::vector<double>> retry_delays,
                 std::optional<std::int64_t> max_retry_delay, std::optional<std::int32_t> max_concurrent,
                 std::optional<std::int32_t> circuit_breaker_half_open_probes,
                 std::optional<double> circuit_breaker_half_open_success_rate,
                 std::optional<std::int32_t> max_in_flight_per_task, std::optional<std::string> retry_budget,
                 std::optional<std::string> on_excess) {
  return Config{std::move(name), max_retries, retry_backoff, timeout, priority, std::move(rate_limit),
                queue_name(queue), circuit_breaker_threshold, circuit_breaker_window, circuit_breaker_cooldown,
                std::move(retry_delays), max_retry_delay, max_concurrent, circuit_breaker_half_open_probes,
                circuit_breaker_half_open_success_rate, max_in_flight_per_task, std::move(retry_budget),
                std::move(on_excess)};
}

PyTypeObject* build() {
  // None reaches a plain field's converter, which refuses it.
  return bind::ClassBuilder<Config>("PyTaskConfig", kDoc)
      .constructor<&construct>()
      .writable_field<&Config::name>("name")
      .writable_field<&Config::max_retries>("max_retries")
      .writable_field<&Config::retry_backoff>("retry_backoff")
      .writable_field<&Config::timeout>("timeout")
      .writable_field<&Config::priority>("priority")
      .writable_field<&Config::rate_limit>("rate_limit")
      .writable_field<&Config::queue>("queue")
      .writable_field<&Config::circuit_breaker_threshold>("circuit_breaker_threshold")
      .writable_field<&Config::circuit_breaker_window>("circuit_breaker_window")
      .writable_field<&Config::circuit_breaker_cooldown>("circuit_breaker_cooldown")
      .writable_field<&Config::retry_delays>("retry_delays")
      .writable_field<&Config::max_retry_delay>("max_retry_delay")
      .writable_field<&Config::max_concurrent>("max_concurrent")
      .writable_field<&Config::circuit_breaker_half_open_probes>("circuit_breaker_half_open_probes")
      .writable_field<&Config::circuit_breaker_half_open_success_rate>("circuit_breaker_half_open_success_rate")
      .writable_field<&Config::max_in_flight_per_task>("max_in_flight_per_task")
      .writable_field<&Config::retry_budget>("retry_budget")
      .writable_field<&Config::on_excess>("on_excess")
      .build();
}

}  // namespace

PyTypeObject* py_task_config_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = build();
  return type;
}

PyTaskConfig read_py_task_config(PyObject* object) {
  if (object == Py_None) bind::raise_type_error("'None' is not an instance of 'PyTaskConfig'");
  if (!PyObject_TypeCheck(object, py_task_config_type())) {
    bind::raise_type_error(fmt::format("'{}' object is not an instance of 'PyTaskConfig'", bind::type_name(object)));
  }
  auto& held = bind::object_of<Config>(object);
  bind::SharedBorrow borrow(held.borrow);
  return held.value;
}

}  // namespace drovek::python
