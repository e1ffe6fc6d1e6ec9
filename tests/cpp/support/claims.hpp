#pragma once
// An execution claim for a test that needs one but not its token's
// identity: the owner's, with a token of its own.
#include <functional>
#include <string>

#include "core/storage/job_operations.hpp"

namespace drovek {

// A token never holds ":" (the owner may).
inline ExecutionClaim claim_by(const std::string& owner) {
  return {owner, "token-" + std::to_string(std::hash<std::string>{}(owner))};
}

}  // namespace drovek
