#pragma once
// Outcomes that could not be stored at once. A result whose storage failed
// (the store was locked by another connection for longer than the busy
// wait, the disk was full, the server was away) is kept and tried again
// with a growing pause until it is stored; the job is marked meanwhile so
// that maintenance does not fail it for a time-out. Only when the worker
// stops and its drain window has passed is what is left logged as lost.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::python {

class OutcomeRetries {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    scheduler::JobResult result;
    int attempts = 0;  // failed stores so far
    Clock::time_point next_try;
  };

  explicit OutcomeRetries(std::shared_ptr<scheduler::SchedulerState> state) : state_(std::move(state)) {}

  // Whether a failed store is worth another try: the store failed or could
  // not be reached, on any backend, rather than refuse the outcome (a job
  // that has left the live table will not come back).
  static bool retryable(const CoreError& error);

  // Keeps the entry for another try, after a pause that doubles with each
  // failure up to a few seconds. The first failure of a result is logged.
  void keep(Entry entry, const CoreError& error);
  // The stored job is no longer waiting.
  void stored(const Entry& entry);
  // Nor is one whose outcome the store refused (the caller logs why).
  void refused(const Entry& entry);
  // The entries due at `now`, taken out.
  std::vector<Entry> take_due(Clock::time_point now);
  // Every entry, due or not, taken out.
  std::vector<Entry> take_all();
  // How long until the next entry is due; none when there is none.
  std::optional<Clock::duration> until_next(Clock::time_point now) const;
  bool empty() const { return entries_.empty(); }
  // Logs every entry left as lost and forgets it.
  void give_up();

 private:
  std::shared_ptr<scheduler::SchedulerState> state_;
  std::vector<Entry> entries_;
};

std::string job_id_of(const scheduler::JobResult& result);

}  // namespace drovek::python
