/*
 * Fans each log record out to the captures alive, which register on construction and leave on
 * destruction. Locks are taken in one order, the list's before a capture's own.
 */
#include "support/log_capture.hpp"

#include <algorithm>

namespace drovek::testing {

namespace {

std::mutex captures_mutex;
std::vector<LogCapture*> captures;

}  // namespace

void LogCapture::deliver(log::Level level, std::string_view target, std::string_view message) {
  const std::lock_guard lock(captures_mutex);
  for (LogCapture* capture : captures) {
    const std::lock_guard held(capture->mutex_);
    capture->records_.push_back({level, std::string(target), std::string(message)});
  }
}

LogCapture::LogCapture() {
  // A static initializer runs once, so later captures reuse the first installation's answer.
  static const bool shared_sink = log::install_sink(&deliver);
  capturing_ = shared_sink;
  const std::lock_guard lock(captures_mutex);
  captures.push_back(this);
}

LogCapture::~LogCapture() {
  // Waits for a delivery in progress, so the sink never writes to a destroyed capture.
  const std::lock_guard lock(captures_mutex);
  captures.erase(std::find(captures.begin(), captures.end(), this));
}

std::vector<LogCapture::Record> LogCapture::records() const {
  const std::lock_guard lock(mutex_);
  return records_;
}

void LogCapture::clear() {
  const std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace drovek::testing
