/*
 * Defines the Python class that carries a task's settings, and the way C++ reads one back. The
 * constructor only converts and stores; each setting is then a writable attribute, so Python may
 * change it after construction. Reading checks the object's type and returns a copy, which later
 * changes from Python do not reach. The meanings given in the attribute texts are applied by the
 * code that uses the settings, not by this class.
 */
#include "python/py_task_config.hpp"

#include <fmt/format.h>

#include "python/bind/class_builder.hpp"

namespace drovek::python {

namespace {

// The part before "--" is the signature Python shows. The C++ constructor below declares no
// defaults, so this text is where they are written down; keep its names in the order of
// construct's parameters. The queue's default appears as "...", which queue_name turns into a real
// name.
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
  // Compared by identity, which is enough because Ellipsis is a single object. Any other value,
  // None included, goes to the converter below.
  if (queue.get() == Py_Ellipsis) return {"default"};
  // The argument's name goes along with the value, since this conversion is made by hand inside
  // the constructor.
  return bind::convert_with_name<bind::QueueName>("queue", queue.get());
}

// The queue comes in as a bare reference while the other arguments arrive converted: the Ellipsis
// default is not a string and must be recognized before a conversion to a queue name is tried.
// Optional settings given as None stay empty in the object.
Config construct(std::string name, std::int32_t max_retries, double retry_backoff, std::int64_t timeout,
                 std::int32_t priority, std::optional<std::string> rate_limit, bind::Ref queue,
                 std::optional<std::int32_t> circuit_breaker_threshold, std::optional<std::int64_t> circuit_breaker_window,
                 std::optional<std::int64_t> circuit_breaker_cooldown, std::optional<std::vector<double>> retry_delays,
                 std::optional<std::int64_t> max_retry_delay, std::optional<std::int32_t> max_concurrent,
                 std::optional<std::int32_t> circuit_breaker_half_open_probes,
                 std::optional<double> circuit_breaker_half_open_success_rate,
                 std::optional<std::int32_t> max_in_flight_per_task, std::optional<std::string> retry_budget,
                 std::optional<std::string> on_excess) {
  // Filled by position, so the order must follow the members of PyTaskConfig. Neighbours often
  // share a type, such as the breaker's window and cool-down, and swapping two of them would still
  // compile.
  return Config{std::move(name), max_retries, retry_backoff, timeout, priority, std::move(rate_limit),
                queue_name(queue), circuit_breaker_threshold, circuit_breaker_window, circuit_breaker_cooldown,
                std::move(retry_delays), max_retry_delay, max_concurrent, circuit_breaker_half_open_probes,
                circuit_breaker_half_open_success_rate, max_in_flight_per_task, std::move(retry_budget),
                std::move(on_excess)};
}

// Ties each attribute name to the member that holds it, with the docstring Python shows. The
// fallback values in those texts, such as 60 for the window, are not filled in here: an attribute
// left at None reads back as None. A new setting has to be added to the signature text, to
// construct, to its initializer and to this list.
PyTypeObject* build() {
  // None reaches a plain field's converter, which refuses it.
  return bind::ClassBuilder<Config>("PyTaskConfig", kDoc)
      .constructor<&construct>()
      .writable_field<&Config::name>(
          "name",
          "The task's name: the settings apply to its jobs.")
      .writable_field<&Config::max_retries>(
          "max_retries",
          "Retries after a job's first attempt, as the task declares them; each job keeps the count it was\n"
          "enqueued with.")
      .writable_field<&Config::retry_backoff>(
          "retry_backoff",
          "Seconds; a retry past the end of retry_delays waits a random time up to retry_backoff * 2**n\n"
          "(n: the retries so far), at most max_retry_delay.")
      .writable_field<&Config::timeout>(
          "timeout",
          "The task's time-out in seconds, as it declares it; each job keeps the one it was enqueued with.")
      .writable_field<&Config::priority>(
          "priority",
          "The task's priority, as it declares it; each job keeps the one it was enqueued with.")
      .writable_field<&Config::rate_limit>(
          "rate_limit",
          "How often the worker starts the task's jobs, a count per s, m or h such as \"100/m\"; None: no limit.")
      .writable_field<&Config::queue>(
          "queue",
          "The task's queue, as it declares it; each job stays on the one it was enqueued to.")
      .writable_field<&Config::circuit_breaker_threshold>(
          "circuit_breaker_threshold",
          "Failures within circuit_breaker_window that open the task's circuit breaker: its jobs are not\n"
          "started until the cool-down has passed and probe jobs succeed. None: no breaker.")
      .writable_field<&Config::circuit_breaker_window>(
          "circuit_breaker_window",
          "Seconds over which failures are counted (None: 60).")
      .writable_field<&Config::circuit_breaker_cooldown>(
          "circuit_breaker_cooldown",
          "Seconds an open breaker stays open before it lets probe jobs through (None: 300).")
      .writable_field<&Config::retry_delays>(
          "retry_delays",
          "Seconds to wait before each retry, in order, such as [1, 5, 30]; retries past its end follow\n"
          "retry_backoff. None: every retry follows retry_backoff.")
      .writable_field<&Config::max_retry_delay>(
          "max_retry_delay",
          "The longest wait that retry_backoff gives, seconds (None: 300).")
      .writable_field<&Config::max_concurrent>(
          "max_concurrent",
          "At most this many of the task's jobs run at once, over every worker; None: no limit.")
      .writable_field<&Config::circuit_breaker_half_open_probes>(
          "circuit_breaker_half_open_probes",
          "Probe jobs a half-open breaker lets through (None: 5).")
      .writable_field<&Config::circuit_breaker_half_open_success_rate>(
          "circuit_breaker_half_open_success_rate",
          "The share of successful probes, 0 to 1, that closes the breaker again (None: 0.8).")
      .writable_field<&Config::max_in_flight_per_task>(
          "max_in_flight_per_task",
          "At most this many of the task's jobs held by one worker at once; None: no limit.")
      .writable_field<&Config::retry_budget>(
          "retry_budget",
          "How often the task's failed jobs may be retried, a rate such as \"10/m\"; a failure over it goes\n"
          "to the dead letters. None: no limit.")
      .writable_field<&Config::on_excess>(
          "on_excess",
          "What happens to a job over rate_limit: \"defer\" (None too) puts it back for later, \"drop\"\n"
          "moves it to the dead letters.")
      .build();
}

}  // namespace

// Built on the first call and kept for the life of the process, so that each instance and each
// type check share one type object. If building raises, the pointer stays null and the next call
// builds again. The interpreter lock guards the test and the assignment.
PyTypeObject* py_task_config_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = build();
  return type;
}

// Returns a copy of the settings as they stand at this moment, so the caller can use them without
// holding on to the Python object. Needs the interpreter lock, both for the checks and for raising
// TypeError.
PyTaskConfig read_py_task_config(PyObject* object) {
  // None gets its own message; the general one below would call it a 'NoneType' object.
  if (object == Py_None) bind::raise_type_error("'None' is not an instance of 'PyTaskConfig'");
  // Has to precede object_of, which treats the object as a held Config. Instances of a subclass
  // pass as well.
  if (!PyObject_TypeCheck(object, py_task_config_type())) {
    bind::raise_type_error(fmt::format("'{}' object is not an instance of 'PyTaskConfig'", bind::type_name(object)));
  }
  auto& held = bind::object_of<Config>(object);
  // The return value is copied before the borrow is released at the end of the scope, so the
  // settings are read as one whole.
  bind::SharedBorrow borrow(held.borrow);
  return held.value;
}

}  // namespace drovek::python
