// Enqueueing one job or a batch: defaults from the queue, seconds made into
// epoch milliseconds, then the store operation of the queue's backend.
#include <cmath>
#include <limits>

#include "core/storage/dispatch/jobs.hpp"
#include "core/time.hpp"
#include "python/bind/gil.hpp"
#include "python/py_job.hpp"
#include "python/py_queue/durations.hpp"
#include "python/py_queue/method_groups.hpp"

namespace drovek::python {

namespace {

// The largest number of seconds whose milliseconds still fit before the sum
// with now is tested.
constexpr double kMaxSeconds = 9223372036854776.0;

// now + seconds for `delay_seconds` and `expires`: refused rather than
// clamped, since a silently shortened delay would run a job early.
std::int64_t instant_after(std::int64_t now, double seconds, const char* argument) {
  // NaN has to be stopped here: the conversion below reads it as 0, so the job would be due at
  // once. Zero passes and gives now itself.
  if (!std::isfinite(seconds) || seconds < 0) {
    bind::raise_value_error(fmt::format("{} must be a finite non-negative number", argument));
  }
  // A value at or just under the bound can still fail below, where now is added; 1e16 seconds is
  // already refused here.
  if (seconds > kMaxSeconds) bind::raise_value_error(fmt::format("{} too large", argument));
  std::int64_t instant = 0;
  // With now at 1,000, 2.5 seconds gives 2,500 ms and the instant 3,500; 0.0004 seconds truncates
  // to 0 ms and gives 1,000. A product that saturated at the 64-bit maximum overflows as soon as a
  // positive now is added, so it is refused rather than stored.
  if (__builtin_add_overflow(now, saturating_float_seconds_to_ms(seconds), &instant)) {
    bind::raise_value_error(fmt::format("{} too large, would overflow", argument));
  }
  return instant;
}

// Takes whole seconds and refuses only overflow: 9223372036854775 still fits once multiplied,
// 9223372036854776 does not. Negative values go through, so -1 becomes -1000.
std::int64_t checked_ms(std::int64_t seconds, const char* argument) {
  std::optional<std::int64_t> ms = checked_seconds_to_ms(seconds);
  // The dereference below relies on this call not returning, as ms is empty here.
  if (!ms) bind::raise_value_error(fmt::format("{} too large, would overflow", argument));
  return *ms;
}

// Builds the whole request before the store is called, so an argument refused on the way leaves
// nothing stored.
bind::Ref enqueue(const PyQueue& queue, std::string task_name, bind::CallBytes payload, bind::QueueName queue_name,
                  std::optional<std::int32_t> priority, std::optional<double> delay_seconds,
                  std::optional<std::int32_t> max_retries, std::optional<std::int64_t> timeout,
                  std::optional<std::string> unique_key, std::optional<std::string> metadata,
                  std::optional<std::string> notes, std::optional<std::vector<std::string>> depends_on,
                  std::optional<double> expires, std::optional<std::int64_t> result_ttl) {
  // One clock reading serves both delay and expiry, so a delay of 10 and an expiry of 60 end up
  // exactly 50,000 ms apart.
  std::int64_t now = now_ms();
  NewJob request;
  request.scheduled_at = delay_seconds ? instant_after(now, *delay_seconds, "delay_seconds") : now;
  if (expires) request.expires_at = instant_after(now, *expires, "expires");
  if (result_ttl) request.result_ttl_ms = checked_ms(*result_ttl, "result_ttl");
  // The queue's default goes through the same conversion as the argument, so default_timeout is in
  // seconds too and can be refused in the same way.
  request.timeout_ms = checked_ms(timeout.value_or(queue.default_timeout), "timeout");
  request.queue = std::move(queue_name.text);
  request.task_name = std::move(task_name);
  request.payload = std::move(payload.bytes);
  request.priority = priority.value_or(queue.default_priority);
  request.max_retries = max_retries.value_or(queue.default_retry);
  request.unique_key = std::move(unique_key);
  request.metadata = std::move(metadata);
  request.notes = std::move(notes);
  request.depends_on = std::move(depends_on).value_or(std::vector<std::string>{});
  request.namespace_ = queue.namespace_;

  // Read before the lambda moves the request away; a job without a key takes the plain insert.
  const bool unique = request.unique_key.has_value();
  Job job = bind::unwrap_without_gil([&] {
    return unique ? storage_enqueue_unique(queue.backend, std::move(request))
                  : storage_insert_job(queue.backend, std::move(request));
  });
  // Comes after the store call, so a worker woken by it can find the job; a failed insert has
  // raised by now and wakes nobody.
  queue.worker_wakeups->wake();
  // The result is built from the job the store returned, not from the request, which has been
  // moved from.
  return create_py_job(py_job_from_job(std::move(job)));
}

// Entry i of an optional per-job list; absent when the list is absent, too
// short, or holds None there.
template <class T>
std::optional<T> entry(const std::optional<std::vector<std::optional<T>>>& list, std::size_t i) {
  // For a list holding one value, entry 0 is that value and entry 1 is absent, so a short list
  // never causes a read past its end.
  if (!list || i >= list->size()) return std::nullopt;
  return (*list)[i];
}
// For lists whose elements cannot be None, such as the queue names. A list of optionals matches
// both overloads, and the one above wins as the more specialized; here T would itself be an
// optional and the result doubly wrapped.
template <class T>
std::optional<T> entry(const std::optional<std::vector<T>>& list, std::size_t i) {
  if (!list || i >= list->size()) return std::nullopt;
  return (*list)[i];
}

// The batch never raises for a delay or an expiry: an unusable entry means
// "no delay" or "no expiry", and a huge one saturates.
std::optional<std::int64_t> lenient_instant_after(std::int64_t now, std::optional<double> seconds) {
  // The cases that make instant_after raise come back as absent here, and the caller decides what
  // absence means.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  // With now at 1,000, 2.5 seconds gives 3,500, and 1e300 seconds gives the 64-bit maximum.
  return sat_add(now, saturating_float_seconds_to_ms(*seconds));
}

// Two levels of None: the whole argument may be missing, or single entries in it. entry() folds
// both into one absent value.
template <class T>
using PerJob = std::optional<std::vector<std::optional<T>>>;

// Works like enqueue for each index, but hands all requests to the store in one call. A raise
// inside the loop therefore drops the whole batch before anything is written.
bind::Ref enqueue_batch(const PyQueue& queue, std::vector<std::string> task_names,
                        std::vector<bind::CallBytes> payloads, std::optional<std::vector<bind::QueueName>> queues,
                        PerJob<std::int32_t> priorities, PerJob<std::int32_t> max_retries_list,
                        PerJob<std::int64_t> timeouts,
                        PerJob<double> delay_seconds_list, PerJob<std::string> unique_keys,
                        PerJob<std::string> metadata_list, PerJob<std::string> notes_list, PerJob<double> expires_list,
                        PerJob<std::int64_t> result_ttl_list) {
  // Only these two lengths must agree. The other lists may be shorter, which means absent, or
  // longer, in which case the surplus is not read.
  if (task_names.size() != payloads.size()) bind::raise_value_error("task_names and payloads must have the same length");
  // Shared by the whole batch, so jobs with equal delays get equal scheduled_at values.
  std::int64_t now = now_ms();
  std::vector<NewJob> requests;
  requests.reserve(task_names.size());
  for (std::size_t i = 0; i < task_names.size(); ++i) {
    NewJob request;
    // An absent delay becomes now, while an absent expiry on the next line stays absent.
    request.scheduled_at = lenient_instant_after(now, entry(delay_seconds_list, i)).value_or(now);
    request.expires_at = lenient_instant_after(now, entry(expires_list, i));
    // Saturates where enqueue would raise for the same value.
    if (auto ttl = entry(result_ttl_list, i)) request.result_ttl_ms = sat_mul(*ttl, 1000);
    // The one per-job value in this loop that is converted strictly: an overflowing timeout
    // raises, even for the last job.
    request.timeout_ms = checked_ms(entry(timeouts, i).value_or(queue.default_timeout), "timeout");
    request.queue = entry(queues, i).value_or(bind::QueueName{"default"}).text;
    // Moving the elements out leaves the vector's size alone, so the loop bound still holds.
    request.task_name = std::move(task_names[i]);
    request.payload = std::move(payloads[i].bytes);
    request.priority = entry(priorities, i).value_or(queue.default_priority);
    request.max_retries = entry(max_retries_list, i).value_or(queue.default_retry);
    request.unique_key = entry(unique_keys, i);
    request.metadata = entry(metadata_list, i);
    request.notes = entry(notes_list, i);
    request.namespace_ = queue.namespace_;
    requests.push_back(std::move(request));
  }
  std::vector<Job> jobs =
      bind::unwrap_without_gil([&] { return storage_enqueue_batch(queue.backend, std::move(requests)); });
  queue.worker_wakeups->wake();
  return py_job_list(std::move(jobs));
}

}  // namespace

// The first line of each string is the only place here that gives parameter names and defaults, so
// it must follow the order of the C++ parameters when either changes.
void add_enqueue_methods(QueueClass& queue_class) {
  queue_class
      .method<&enqueue>(
          "enqueue($self, task_name, payload, queue=\"default\", priority=None, delay_seconds=None, max_retries=None, "
          "timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, expires=None, "
          "result_ttl=None)\n--\n\nEnqueue a job.\n\n"
          "``payload`` is the task's call already serialized, as bytes (or another bytes-like object such as "
          "bytearray or memoryview): for a task of this package, the pickle of its (args, kwargs), which "
          "``Task.delay`` and ``Task.enqueue`` make. Anything else (a tuple of arguments, a list, a str) is "
          "refused with TypeError \"payload must be bytes (the task's call, serialized), not '<its type>'\".")
      .method<&enqueue_batch>(
          "enqueue_batch($self, task_names, payloads, queues=None, priorities=None, max_retries_list=None, "
          "timeouts=None, delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, "
          "expires_list=None, result_ttl_list=None)\n--\n\nEnqueue multiple jobs in a single transaction.\n\n"
          "Each of ``payloads`` is a task's call serialized, as bytes or another bytes-like object, as "
          "``enqueue``'s ``payload`` is; anything else is refused with TypeError.");
}

}  // namespace drovek::python
