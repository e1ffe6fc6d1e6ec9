// Periodic tasks: cron schedules that the scheduler's maintenance turns into
// jobs. A schedule belongs to the namespace of the queue that registered it:
// only that namespace's workers fire it, and only its queues list, pause,
// resume, replace or delete it. Names stay unique in the store, so a name
// that another namespace holds is refused. A schedule an earlier version
// stored belongs to no namespace known: every namespace reaches it until a
// registration of its name takes it.
#include <fmt/format.h>

#include "core/scheduler/cron.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "core/time.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/dict_builder.hpp"
#include "python/py_queue/method_groups.hpp"

namespace drovek::python {

namespace {

// The first fire time after now. A bad expression or zone is the caller's
// mistake, so it is a ValueError carrying the whole configuration error.
std::int64_t first_run(const std::string& cron_expr, const std::optional<std::string>& timezone) {
  const std::int64_t now = now_ms();
  auto next = timezone ? scheduler::next_run_after_tz(cron_expr, now, *timezone)
                       : scheduler::next_run_after(cron_expr, now);
  if (!next.ok()) bind::raise_value_error(next.error().to_string());
  return *next;
}

void register_periodic(const PyQueue& queue, std::string name, std::string task_name, std::string cron_expr,
                       std::optional<bind::CallBytes> args, std::optional<Bytes> kwargs, bind::QueueName queue_name,
                       std::optional<std::string> timezone) {
  PeriodicTaskRecord task;
  task.next_run = first_run(cron_expr, timezone);
  task.name = std::move(name);
  task.task_name = std::move(task_name);
  task.cron_expr = std::move(cron_expr);
  if (args) task.args = std::move(args->bytes);
  task.kwargs = std::move(kwargs);
  task.queue = std::move(queue_name.text);
  task.enabled = true;
  task.timezone = std::move(timezone);
  task.namespace_ = queue.namespace_;
  const bool registered = bind::unwrap_without_gil([&] { return storage_register_periodic(queue.backend, task); });
  // The holder is not named: a namespace learns nothing of another's.
  if (!registered)
    bind::raise_value_error(fmt::format(
        "periodic task '{}' is registered by a queue of another namespace: schedule names are unique in the store",
        task.name));
}

std::vector<bind::Ref> list_periodic(const PyQueue& queue) {
  const std::vector<PeriodicTaskRecord> tasks =
      bind::unwrap_without_gil([&] { return storage_list_periodic(queue.backend, queue.namespace_); });
  std::vector<bind::Ref> out;
  out.reserve(tasks.size());
  for (const PeriodicTaskRecord& task : tasks) {
    out.push_back(DictBuilder()
                      .set("name", task.name)
                      .set("task_name", task.task_name)
                      .set("cron_expr", task.cron_expr)
                      .set("queue", task.queue)
                      .set("enabled", task.enabled)
                      .set("last_run", task.last_run)
                      .set("next_run", task.next_run)
                      .set("timezone", task.timezone)
                      .take());
  }
  return out;
}

bool pause_periodic(const PyQueue& queue, std::string name) {
  return bind::unwrap_without_gil([&] { return storage_pause_periodic(queue.backend, name, queue.namespace_, false); });
}

bool resume_periodic(const PyQueue& queue, std::string name) {
  return bind::unwrap_without_gil([&] { return storage_pause_periodic(queue.backend, name, queue.namespace_, true); });
}

bool delete_periodic(const PyQueue& queue, std::string name) {
  return bind::unwrap_without_gil([&] { return storage_delete_periodic(queue.backend, name, queue.namespace_); });
}

}  // namespace

void add_periodic_methods(QueueClass& queue_class) {
  queue_class
      .method<&register_periodic>(
          "register_periodic($self, name, task_name, cron_expr, args=None, kwargs=None, queue=\"default\", "
          "timezone=None)\n--\n\n"
          "Register a periodic task schedule in this queue's namespace, or replace the one of\n"
          "that name there, or take in the one an earlier version stored under it, which\n"
          "belongs to no namespace known. Raises ValueError if another namespace holds the name.\n\n"
          "``args`` is the task's call, serialized, as bytes or another bytes-like object: each run's job\n"
          "takes it as its payload, and anything else (a tuple of arguments, a list, a str) is refused\n"
          "with TypeError. ``kwargs`` is stored beside it as given; a run's job does not take it.")
      .method<&list_periodic>(
          "list_periodic($self)\n--\n\n"
          "List the periodic tasks of this queue's namespace, and those of no namespace known\n"
          "that an earlier version stored, enabled or paused. Omits the opaque\n"
          "args/kwargs payloads; `last_run`/`next_run` are Unix milliseconds.")
      .method<&delete_periodic>(
          "delete_periodic($self, name)\n--\n\n"
          "Remove a periodic task. Returns false if this queue's namespace had no task of that name.")
      .method<&pause_periodic>(
          "pause_periodic($self, name)\n--\n\n"
          "Pause a periodic task so it stops firing. Returns false if this queue's namespace has no\n"
          "task of that name.")
      .method<&resume_periodic>(
          "resume_periodic($self, name)\n--\n\n"
          "Resume a paused periodic task. Returns false if this queue's namespace has no task of\n"
          "that name.");
}

}  // namespace drovek::python
