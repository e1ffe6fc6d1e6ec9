#pragma once
// The jobs this scheduler claimed and still answers for, each with the
// token of the claim it was made under: from the claim until the outcome
// of its run is stored, or refused, or the job is put back. The claims the
// store holds under this worker's id and that are not here belong to no
// run of this process (a claim whose reply was lost): the claims check puts
// those back. Each entry also keeps what decides whether its claim can be
// vouched for when the job is about to start (liveness.hpp): when it was
// taken and the lapse count then; and whether the job has started, or
// was found taken back from this worker before it did.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace drovek::scheduler {

class HeldClaims {
 public:
  struct Entry {
    std::string token;
    std::int64_t claimed_at = 0;
    std::uint64_t lapses_at_claim = 0;
    bool started = false;
    // The store no longer gives the claim to this worker: the job is let
    // go of, unstarted, when it comes to start.
    bool taken_back = false;
  };

  struct Unstarted {
    std::string job_id;
    std::string token;
    std::int64_t claimed_at = 0;
  };

  // False, changing nothing, while the job is held under another claim: a
  // try of it taken back from this worker still runs here, and a second
  // must not run beside it.
  bool hold(const std::string& job_id, const std::string& token, std::int64_t claimed_at,
            std::uint64_t lapses_at_claim) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(job_id, Entry{token, claimed_at, lapses_at_claim}).first->second.token == token;
  }
  std::optional<std::string> token_of(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(job_id);
    if (found == entries_.end()) return std::nullopt;
    return found->second.token;
  }
  // The entry of the job while it is held under this token.
  std::optional<Entry> entry(const std::string& job_id, const std::string& token) const {
    std::lock_guard lock(mutex_);
    const Entry* held = held_under(job_id, token);
    if (held == nullptr) return std::nullopt;
    return *held;
  }
  bool holds(const std::string& job_id, const std::string& token) const { return entry(job_id, token).has_value(); }
  // Marks the job started under this token; false, changing nothing, when it
  // is no longer held so or was found taken back.
  bool start(const std::string& job_id, const std::string& token) {
    std::lock_guard lock(mutex_);
    Entry* held = held_under(job_id, token);
    if (held == nullptr || held->taken_back) return false;
    held->started = true;
    return true;
  }
  // Marks a job not started yet as taken back; false when it started first
  // (its run goes on, and its outcome is refused) or is held no more.
  bool mark_taken_back(const std::string& job_id, const std::string& token) {
    std::lock_guard lock(mutex_);
    Entry* held = held_under(job_id, token);
    if (held == nullptr || held->started) return false;
    held->taken_back = true;
    return true;
  }
  // Only the claim of this token: a later claim of the job stays held.
  void release(const std::string& job_id, const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(job_id);
    if (found != entries_.end() && found->second.token == token) entries_.erase(found);
  }
  std::unordered_map<std::string, std::string> all() const {
    std::lock_guard lock(mutex_);
    std::unordered_map<std::string, std::string> tokens;
    for (const auto& [job_id, held] : entries_) tokens.emplace(job_id, held.token);
    return tokens;
  }
  std::vector<Unstarted> unstarted() const {
    std::lock_guard lock(mutex_);
    std::vector<Unstarted> waiting;
    for (const auto& [job_id, held] : entries_) {
      if (!held.started && !held.taken_back) waiting.push_back({job_id, held.token, held.claimed_at});
    }
    return waiting;
  }

 private:
  // The job's entry while it is held under this token; the caller holds the
  // mutex.
  const Entry* held_under(const std::string& job_id, const std::string& token) const {
    const auto found = entries_.find(job_id);
    return found == entries_.end() || found->second.token != token ? nullptr : &found->second;
  }
  Entry* held_under(const std::string& job_id, const std::string& token) {
    return const_cast<Entry*>(std::as_const(*this).held_under(job_id, token));
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace drovek::scheduler
