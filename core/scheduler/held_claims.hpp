#pragma once
// The jobs this scheduler claimed and still answers for, each with the
// token of the claim it was made under: from the claim until the outcome
// of its run is stored, or refused, or the job is put back. An outcome
// names the token it finds here, so the store applies it only while the
// job still runs under that claim. The claims the store holds under this
// worker's id and that are not here belong to no run of this process (a
// claim whose reply was lost): the claims check puts those back.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace drovek::scheduler {

class HeldClaims {
 public:
  // False, changing nothing, while the job is held under another claim: a
  // try of it taken back from this worker still runs here, and a second
  // must not run beside it.
  bool hold(const std::string& job_id, const std::string& token) {
    std::lock_guard lock(mutex_);
    return tokens_.try_emplace(job_id, token).first->second == token;
  }
  std::optional<std::string> token_of(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    const auto found = tokens_.find(job_id);
    if (found == tokens_.end()) return std::nullopt;
    return found->second;
  }
  bool holds(const std::string& job_id, const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto found = tokens_.find(job_id);
    return found != tokens_.end() && found->second == token;
  }
  // Only the claim of this token: a later claim of the job stays held.
  void release(const std::string& job_id, const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto found = tokens_.find(job_id);
    if (found != tokens_.end() && found->second == token) tokens_.erase(found);
  }
  std::unordered_map<std::string, std::string> all() const {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> tokens_;
};

}  // namespace drovek::scheduler
