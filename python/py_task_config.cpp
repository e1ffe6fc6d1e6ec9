#include "python/py_task_config.hpp"

#include <fmt/format.h>

#include "python/bind/callable.hpp"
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
std::string queue_name(const bind::Ref& queue) {
  if (queue.get() == Py_Ellipsis) return "default";
  return bind::from_py<std::string>(queue.get());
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
  std::string queue_text;
  try {
    queue_text = queue_name(queue);
  } catch (const bind::PythonErrorSet&) {
    bind::add_note_to_current_error("while processing 'queue'");
    throw;
  }
  return Config{std::move(name), max_retries, retry_backoff, timeout, priority, std::move(rate_limit),
                std::move(queue_text), circuit_breaker_threshold, circuit_breaker_window, circuit_breaker_cooldown,
                std::move(retry_delays), max_retry_delay, max_concurrent, circuit_breaker_half_open_probes,
                circuit_breaker_half_open_success_rate, max_in_flight_per_task, std::move(retry_budget),
                std::move(on_excess)};
}

// One attribute: read under a shared borrow, written under an exclusive one
// with the constructor's conversion. None reaches a plain field's converter,
// which refuses it.
template <auto Member>
struct Attribute;

template <class T, T Config::*Member>
struct Attribute<Member> {
  static PyObject* get(PyObject* self, void*) {
    return bind::guarded([&] {
      auto& object = bind::object_of<Config>(self);
      bind::SharedBorrow borrow(object.borrow);
      return bind::to_py(object.value.*Member).release();
    });
  }

  static int set(PyObject* self, PyObject* value, void* closure) {
    PyObject* done = bind::guarded([&]() -> PyObject* {
      const char* name = static_cast<const char*>(closure);
      if (value == nullptr) bind::raise_type_error(fmt::format("can't delete attribute '{}'", name));
      auto& object = bind::object_of<Config>(self);
      T converted;
      try {
        converted = bind::from_py<T>(value);
      } catch (const bind::PythonErrorSet&) {
        bind::add_note_to_current_error(fmt::format("while processing '{}'", name));
        throw;
      }
      bind::ExclusiveBorrow borrow(object.borrow);
      object.value.*Member = std::move(converted);
      Py_RETURN_NONE;
    });
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
  }
};

template <auto Member>
PyGetSetDef attribute(const char* name) {
  return {name, &Attribute<Member>::get, &Attribute<Member>::set, nullptr, const_cast<char*>(name)};
}

PyTypeObject* build() {
  bind::signature_of<&construct> = new bind::Signature(bind::parse_signature(kDoc, "PyTaskConfig", "__new__"));
  // Kept for the life of the class, which is the life of the process.
  static PyGetSetDef attributes[] = {
      attribute<&Config::name>("name"),
      attribute<&Config::max_retries>("max_retries"),
      attribute<&Config::retry_backoff>("retry_backoff"),
      attribute<&Config::timeout>("timeout"),
      attribute<&Config::priority>("priority"),
      attribute<&Config::rate_limit>("rate_limit"),
      attribute<&Config::queue>("queue"),
      attribute<&Config::circuit_breaker_threshold>("circuit_breaker_threshold"),
      attribute<&Config::circuit_breaker_window>("circuit_breaker_window"),
      attribute<&Config::circuit_breaker_cooldown>("circuit_breaker_cooldown"),
      attribute<&Config::retry_delays>("retry_delays"),
      attribute<&Config::max_retry_delay>("max_retry_delay"),
      attribute<&Config::max_concurrent>("max_concurrent"),
      attribute<&Config::circuit_breaker_half_open_probes>("circuit_breaker_half_open_probes"),
      attribute<&Config::circuit_breaker_half_open_success_rate>("circuit_breaker_half_open_success_rate"),
      attribute<&Config::max_in_flight_per_task>("max_in_flight_per_task"),
      attribute<&Config::retry_budget>("retry_budget"),
      attribute<&Config::on_excess>("on_excess"),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
  return bind::build_type("PyTaskConfig", kDoc, static_cast<int>(sizeof(bind::Object<Config>)),
                          &bind::destroy_instance<Config>, no_methods, attributes,
                          &bind::constructor_entry<&construct>, nullptr);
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
