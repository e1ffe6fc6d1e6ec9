#pragma once
// Jobs the poller claimed and then could not put back, because the store
// went away in between (a claim that came back while its admission check
// failed on a server that had just stopped). They read Running under this
// worker's execution claim, which no sweep takes from a live worker, so
// they would wait for the worker's end; the poller puts them back before
// it claims anything more.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/job_operations.hpp"

namespace drovek::scheduler {

class UnreturnedClaims {
 public:
  struct Entry {
    std::string job_id;
    ExecutionClaim claim;  // it goes back only while still under this claim
    std::int64_t due = 0;  // when it is claimable again
  };

  void add(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<Entry> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace drovek::scheduler
