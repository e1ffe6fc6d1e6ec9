#pragma once
// What the core logs while a test looks. The core takes one sink for the
// life of the process, so the tests share one, installed by the first
// capture, which hands each record to the captures alive at the time: a
// test that installed a sink of its own would leave every later test of the
// same process without one.
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace drovek::testing {

class LogCapture {
 public:
  struct Record {
    log::Level level;
    std::string target;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // False when a sink other than the tests' shared one was installed first:
  // nothing reaches the capture then.
  bool capturing() const { return capturing_; }
  // The records so far, in the order they were logged.
  std::vector<Record> records() const;
  void clear();

 private:
  // The shared sink: every record to every capture alive.
  static void deliver(log::Level level, std::string_view target, std::string_view message);

  bool capturing_ = false;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace drovek::testing
