// Pages of jobs and archived jobs, by offset or after a cursor, and the
// counts of jobs by status. A cursor is "<sort key>:<id>" of the last row of
// a full page; it is the only link between two pages, so a page may be read
// from another queue object or process on the same store.
#include <deque>
#include <string>
#include <string_view>

#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/listings.hpp"
#include "python/bind/gil.hpp"
#include "python/py_job.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/paging.hpp"

namespace drovek::python {

namespace {

using OptText = std::optional<std::string>;

// No status means no filter on status, which differs from an unknown status: that one raises.
std::optional<JobStatus> parse_job_status_filter(const OptText& status) {
  if (!status) return std::nullopt;
  // Both "complete" and "completed" are accepted for one status, since stats_dict reports it under
  // the second spelling and a caller may pass that key back.
  static constexpr std::pair<std::string_view, JobStatus> kNames[] = {
      {"pending", JobStatus::Pending}, {"running", JobStatus::Running}, {"complete", JobStatus::Complete},
      {"completed", JobStatus::Complete}, {"failed", JobStatus::Failed}, {"dead", JobStatus::Dead},
      {"cancelled", JobStatus::Cancelled}};
  // The comparison is exact, so "Running" or "running " matches nothing and ends in the error
  // below.
  for (const auto& [name, value] : kNames) {
    if (*status == name) return value;
  }
  // Does not return, which is why no return statement follows it.
  bind::raise_value_error(
      fmt::format("Invalid status: {}. Use: pending, running, complete, failed, dead, cancelled", *status));
}

// (jobs, next_cursor).
template <class SortKey>
bind::Ref keyset_page(std::vector<Job> jobs, std::int64_t limit, SortKey sort_key) {
  // Must come before the next line, which moves the jobs away. The empty test guards back(), which
  // is undefined on an empty vector. With a limit of 50, a page of 50 whose last job has sort key
  // 1,000 and id x gives "1000:x", and a page of 49 gives None.
  OptText next = jobs.empty() ? std::nullopt : next_cursor(jobs.size(), limit, sort_key(jobs.back()), jobs.back().id);
  bind::Ref list = py_job_list(std::move(jobs));
  bind::Ref cursor = bind::to_py(next);
  return bind::check(PyTuple_Pack(2, list.get(), cursor.get()));
}

// The key put into a cursor must be the one the store orders that listing by. With another key,
// the following page would start at the wrong place and skip or repeat rows.
std::int64_t created_at(const Job& job) { return job.created_at; }
// Archived jobs need not have a completion time. One created at 100 and completed at 250 has key
// 250, and one created at 100 with no completion time has key 100.
std::int64_t completed_or_created_at(const Job& job) { return job.completed_at.value_or(job.created_at); }

// Fills the four fields shared by the job listings and leaves the extended ones unset for the
// caller to add. The namespace is the one passed as an argument, not the queue's own, and if
// absent it stays absent in the filter.
JobFilter filter_of(const OptText& status, OptText queue_name, OptText task_name, OptText namespace_) {
  JobFilter filter;
  // Can raise, so every listing builds its filter before it calls the store.
  filter.status = parse_job_status_filter(status);
  filter.queue = std::move(queue_name);
  filter.task_name = std::move(task_name);
  filter.namespace_ = std::move(namespace_);
  return filter;
}

// Shares its store operation with list_jobs_filtered and differs only in leaving the extended
// filter fields unset.
bind::Ref list_jobs(const PyQueue& queue, OptText status, OptText queue_name, OptText task_name, std::int64_t limit,
                    std::int64_t offset, OptText namespace_) {
  check_limit_and_offset(limit, offset);
  const JobFilter filter = filter_of(status, std::move(queue_name), std::move(task_name), std::move(namespace_));
  return py_job_list(
      bind::unwrap_without_gil([&] { return storage_list_jobs_filtered(queue.backend, filter, limit, offset); }));
}

// The cursor holds a position but not the filter, so the caller has to repeat the same filters for
// each page; changing them midway continues from the old position in a different set of jobs.
bind::Ref list_jobs_after(const PyQueue& queue, OptText status, OptText queue_name, OptText task_name,
                          std::int64_t limit, OptText after, OptText namespace_) {
  check_limit(limit);
  const JobFilter filter = filter_of(status, std::move(queue_name), std::move(task_name), std::move(namespace_));
  const std::optional<PagePosition> position = parse_optional_cursor(after);
  // created_at is the sort key here and in list_jobs_filtered_after; the archive listing uses
  // another, so cursors should not be carried from one kind of listing to the other.
  return keyset_page(bind::unwrap_without_gil(
                         [&] { return storage_list_jobs_filtered_after(queue.backend, filter, limit, position); }),
                     limit, created_at);
}

bind::Ref list_jobs_filtered(const PyQueue& queue, OptText status, OptText queue_name, OptText task_name,
                             OptText metadata_like, OptText error_like, std::optional<std::int64_t> created_after,
                             std::optional<std::int64_t> created_before, std::int64_t limit, std::int64_t offset,
                             OptText namespace_) {
  check_limit_and_offset(limit, offset);
  // Not const, unlike in list_jobs, because the extended fields are added next.
  JobFilter filter = filter_of(status, std::move(queue_name), std::move(task_name), std::move(namespace_));
  filter.metadata_like = std::move(metadata_like);
  filter.error_like = std::move(error_like);
  // Both bounds are passed on as given, with no conversion from seconds such as the enqueue
  // methods make.
  filter.created_after = created_after;
  filter.created_before = created_before;
  return py_job_list(
      bind::unwrap_without_gil([&] { return storage_list_jobs_filtered(queue.backend, filter, limit, offset); }));
}

// Puts the filters of list_jobs_filtered together with the paging of list_jobs_after. A filter
// field added to one of the two filtered listings has to be added to the other as well, as each
// fills in the fields itself.
bind::Ref list_jobs_filtered_after(const PyQueue& queue, OptText status, OptText queue_name, OptText task_name,
                                   OptText metadata_like, OptText error_like,
                                   std::optional<std::int64_t> created_after,
                                   std::optional<std::int64_t> created_before, std::int64_t limit, OptText after,
                                   OptText namespace_) {
  check_limit(limit);
  JobFilter filter = filter_of(status, std::move(queue_name), std::move(task_name), std::move(namespace_));
  filter.metadata_like = std::move(metadata_like);
  filter.error_like = std::move(error_like);
  filter.created_after = created_after;
  filter.created_before = created_before;
  const std::optional<PagePosition> position = parse_optional_cursor(after);
  return keyset_page(bind::unwrap_without_gil(
                         [&] { return storage_list_jobs_filtered_after(queue.backend, filter, limit, position); }),
                     limit, created_at);
}

// Takes no filters, and uses the queue's own namespace where list_jobs uses the one passed by the
// caller.
bind::Ref list_archived(const PyQueue& queue, std::int64_t limit, std::int64_t offset) {
  check_limit_and_offset(limit, offset);
  return py_job_list(bind::unwrap_without_gil(
      [&] { return storage_list_archived(queue.backend, limit, offset, queue.namespace_); }));
}

bind::Ref list_archived_after(const PyQueue& queue, std::int64_t limit, OptText after) {
  check_limit(limit);
  const std::optional<PagePosition> position = parse_optional_cursor(after);
  // The lambda only reads from the store; keyset_page makes its Python objects after the GIL is
  // held again.
  return keyset_page(bind::unwrap_without_gil(
                         [&] { return storage_list_archived_after(queue.backend, limit, position, queue.namespace_); }),
                     limit, completed_or_created_at);
}

// Common to the three stats methods, so their dicts have the same keys. It creates Python objects
// and so needs the GIL.
bind::Ref stats_dict(const QueueStats& stats) {
  bind::Ref dict = bind::check(PyDict_New());
  // A status with no jobs is still entered, as 0, so callers can index all six keys without
  // checking. The dict keeps this order.
  const std::pair<const char*, std::int64_t> counts[] = {
      {"pending", stats.pending}, {"running", stats.running}, {"completed", stats.completed},
      {"failed", stats.failed},   {"dead", stats.dead},       {"cancelled", stats.cancelled}};
  for (const auto& [key, count] : counts) {
    // The dict takes its own reference to the count, and the temporary one is released at the end
    // of the statement.
    bind::check_status(PyDict_SetItemString(dict.get(), key, bind::to_py(count).get()));
  }
  return dict;
}

// The argument is evaluated first: the counts are read without the GIL, and the dict is built from
// them afterwards.
bind::Ref stats(const PyQueue& queue) {
  return stats_dict(bind::unwrap_without_gil([&] { return storage_stats(queue.backend, queue.namespace_); }));
}

bind::Ref stats_by_queue(const PyQueue& queue, std::string queue_name) {
  return stats_dict(
      bind::unwrap_without_gil([&] { return storage_stats_by_queue(queue.backend, queue_name, queue.namespace_); }));
}

// Returns a dict of dicts, from queue name to the same six counts. A queue the store does not
// report has no key here, so look-ups by name must allow for that.
bind::Ref stats_all_queues(const PyQueue& queue) {
  bind::Ref dict = bind::check(PyDict_New());
  const auto all = bind::unwrap_without_gil([&] { return storage_stats_all_queues(queue.backend, queue.namespace_); });
  for (const auto& [name, counts] : all) {
    // PyDict_SetItem does not steal references, so the temporary key and value are both released
    // properly at the end of the statement.
    bind::check_status(PyDict_SetItem(dict.get(), bind::to_py(name).get(), stats_dict(counts).get()));
  }
  return dict;
}

std::int64_t count_pending_by_queue(const PyQueue& queue, std::string queue_name) {
  return bind::unwrap_without_gil([&] { return storage_count_pending_by_queue(queue.backend, queue_name); });
}

// What "running" counts, for the docstrings of the methods that read it:
// users meet more running jobs than their worker has threads.
constexpr std::string_view kRunningMeans =
    "A job is running from the moment a worker claims it, with its `started_at` set\n"
    "then, not only while its body runs: a worker on the threads pool claims jobs ahead\n"
    "of its free threads, so that each starts as soon as a thread is free, and holds up\n"
    "to 3N+1 for N threads (`workers`, or the worker command's --threads): N running,\n"
    "one waiting for a thread and 2N in the hand-off to the pool. A worker on the\n"
    "prefork pool claims none ahead of its children.";

// The interpreter keeps a docstring's pointer for the life of the class.
const char* with_running_means(std::string_view head) {
  // A deque because adding at its end leaves the existing strings where they are. A vector would
  // move them as it grew, and pointers handed out earlier could dangle, above all for short
  // strings stored inside the string object. Being static, it outlives every call.
  static std::deque<std::string> docs;
  // The head must bring its own line break at the end, as nothing is put between the two parts.
  // Each call adds one more string that is kept until the process ends, so this belongs in
  // registration and not in code that runs repeatedly.
  return docs.emplace_back(std::string(head) + std::string(kRunningMeans)).c_str();
}

}  // namespace

// Plain literals already last as long as the program, so only the two docstrings joined at run
// time need with_running_means. The per-queue stats methods refer the reader to `stats` for what
// "running" counts.
void add_listing_methods(QueueClass& queue_class) {
  queue_class
      .method<&list_jobs>(
          with_running_means(
              "list_jobs($self, status=None, queue=None, task_name=None, limit=50, offset=0, namespace=None)\n--\n\n"
              "List jobs with optional filters and pagination.\n\n"
              "status=\"running\" lists the jobs that workers hold.\n"))
      .method<&list_jobs_after>(
          "list_jobs_after($self, status=None, queue=None, task_name=None, limit=50, after=None, namespace=None)\n"
          "--\n\n"
          "Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass\n"
          "`next_cursor` back as `after` for the following page (`None` when the\n"
          "page was the last). O(page) at any depth, stable under inserts.")
      .method<&list_jobs_filtered>(
          "list_jobs_filtered($self, status=None, queue=None, task_name=None, metadata_like=None, error_like=None, "
          "created_after=None, created_before=None, limit=50, offset=0, namespace=None)\n--\n\n"
          "List jobs with extended filters.")
      .method<&list_jobs_filtered_after>(
          "list_jobs_filtered_after($self, status=None, queue=None, task_name=None, metadata_like=None, "
          "error_like=None, created_after=None, created_before=None, limit=50, after=None, namespace=None)\n--\n\n"
          "Keyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`.")
      .method<&list_archived>("list_archived($self, limit=50, offset=0)\n--\n\nList archived jobs with pagination.")
      .method<&list_archived_after>(
          "list_archived_after($self, limit=50, after=None)\n--\n\n"
          "Keyset-paginated `list_archived`, ordered by completed time. Returns\n"
          "`(jobs, next_cursor)`; pass `next_cursor` back as `after`.")
      .method<&stats>(with_running_means(
          "stats($self)\n--\n\nGet queue statistics: how many jobs of the queue's namespace each status holds,\n"
          "as a dict of \"pending\", \"running\", \"completed\", \"failed\", \"dead\" and \"cancelled\".\n\n"))
      .method<&stats_by_queue>(
          "stats_by_queue($self, queue_name)\n--\n\nGet queue statistics for a specific queue.\n\n"
          "\"running\" counts as in `stats`: the jobs workers have claimed, not only those whose body runs.")
      .method<&stats_all_queues>(
          "stats_all_queues($self)\n--\n\nGet queue statistics broken down by queue name.\n\n"
          "\"running\" counts as in `stats`: the jobs workers have claimed, not only those whose body runs.")
      .method<&count_pending_by_queue>(
          "count_pending_by_queue($self, queue_name)\n--\n\n"
          "Count pending jobs on a queue \u2014 the lean primitive behind the\n"
          "`max_pending` admission cap (avoids the full `stats_by_queue` breakdown).");
}

}  // namespace drovek::python
