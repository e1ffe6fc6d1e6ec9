/*
 * Keeps results whose store failed in a list, each with its count of failures and the time of its
 * next try. An entry taken out for a try comes back through keep when it fails again, or ends in
 * stored or refused. From its first failure until then the job id stays in the state's
 * unstored_outcomes, even while the entry is out of the list, so a caller must pass each entry it
 * takes to one of the three.
 */
#include "python/worker/outcome_retries.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker";
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{5000};

// Doubles once for each failure after the first: 1 gives 100 ms, 2 gives 200, 6 gives 3200, and 7
// reaches 6400, cut to 5000. The loop ends once the limit is reached, so a large count cannot
// overflow the pause.
std::chrono::milliseconds pause_after(int attempts) {
  std::chrono::milliseconds pause = kFirstPause;
  for (int i = 1; i < attempts && pause < kLongestPause; ++i) pause *= 2;
  return std::min(pause, kLongestPause);
}

}  // namespace

std::string job_id_of(const scheduler::JobResult& result) {
  return std::visit([](const auto& r) { return r.job_id; }, result);
}

bool OutcomeRetries::retryable(const CoreError& error) {
  // Whatever its kind: on Redis a connection that cannot be opened is an
  // InvalidInput error, for its text's sake.
  if (error.store_unreachable()) return true;
  return error.kind() == ErrorKind::Storage || error.kind() == ErrorKind::Pool || error.kind() == ErrorKind::Redis;
}

void OutcomeRetries::keep(Entry entry, const CoreError& error) {
  ++entry.attempts;
  if (entry.attempts == 1) {
    // Marked only on the first failure, and before the entry is moved into the list below, while
    // its result can still be read.
    state_->unstored_outcomes.add(job_id_of(entry.result));
    log::warn(kTarget, "[drovek] outcome of job {} not stored yet, trying again: {}", job_id_of(entry.result),
              error.to_string());
  }
  entry.next_try = Clock::now() + pause_after(entry.attempts);
  entries_.push_back(std::move(entry));
}

void OutcomeRetries::stored(const Entry& entry) {
  // Zero failures means keep never saw this result, so there is no mark to remove.
  if (entry.attempts == 0) return;
  state_->unstored_outcomes.remove(job_id_of(entry.result));
  log::info(kTarget, "[drovek] outcome of job {} stored after {} failed attempts", job_id_of(entry.result),
            entry.attempts);
}

void OutcomeRetries::refused(const Entry& entry) {
  if (entry.attempts > 0) state_->unstored_outcomes.remove(job_id_of(entry.result));
}

std::vector<OutcomeRetries::Entry> OutcomeRetries::take_due(Clock::time_point now) {
  std::vector<Entry> due;
  // Entries still waiting move to the front and due ones to the back, both in their old order. One
  // whose time equals `now` counts as due.
  auto split = std::stable_partition(entries_.begin(), entries_.end(),
                                     [&](const Entry& entry) { return entry.next_try > now; });
  due.assign(std::make_move_iterator(split), std::make_move_iterator(entries_.end()));
  entries_.erase(split, entries_.end());
  return due;
}

std::vector<OutcomeRetries::Entry> OutcomeRetries::take_all() { return std::exchange(entries_, {}); }

std::optional<OutcomeRetries::Clock::duration> OutcomeRetries::until_next(Clock::time_point now) const {
  if (entries_.empty()) return std::nullopt;
  Clock::time_point next = entries_.front().next_try;
  for (const Entry& entry : entries_) next = std::min(next, entry.next_try);
  // An overdue entry would give a negative wait; zero makes the caller try at once.
  return std::max(next - now, Clock::duration::zero());
}

void OutcomeRetries::give_up() {
  for (const Entry& entry : entries_) {
    state_->unstored_outcomes.remove(job_id_of(entry.result));
    log::error(kTarget, "[drovek] outcome of job {} could not be stored and is lost after {} attempts",
               job_id_of(entry.result), entry.attempts);
  }
  entries_.clear();
}

}  // namespace drovek::python
