/*
 * Logs an error when it differs from the last one and only counts it otherwise: A, A, A, B gives
 * A, then A repeated 2 more times, then B. Clearing without an earlier failure logs nothing.
 */
#include "core/scheduler/repeated_error.hpp"

namespace drovek::scheduler {

void RepeatedErrorLog::failed(const std::string& error) {
  if (last_ == error) {
    ++repeats_;
    return;
  }
  tell_repeats();
  log::write(level_, target_, "{}: {}", what_, error);
  last_ = error;
  repeats_ = 0;
}

void RepeatedErrorLog::cleared() {
  if (!last_) return;
  tell_repeats();
  log::info(target_, "{}: {} (resolved)", what_, *last_);
  last_.reset();
  repeats_ = 0;
}

void RepeatedErrorLog::tell_repeats() {
  if (last_ && repeats_ > 0) log::write(level_, target_, "{}: {} (repeated {} more times)", what_, *last_, repeats_);
}

}  // namespace drovek::scheduler
