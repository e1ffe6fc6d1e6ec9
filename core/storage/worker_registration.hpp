#pragma once
// What a starting worker tells the store about itself. The texts are kept as
// given; the store never parses them.
#include <cstdint>
#include <optional>
#include <string>

namespace drovek {

// A worker whose last heartbeat is older than this counts as dead: six
// missed beats of the 5 s heartbeat, so one slow beat never loses a worker
// its jobs.
inline constexpr std::int64_t kWorkerLivenessMs = 30'000;

struct WorkerRegistration {
  std::string worker_id;
  std::string queues;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  std::int32_t threads = 0;
  std::optional<std::string> hostname;
  std::optional<std::int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  // Unique to the registering process (one per run_worker call): what tells
  // a live holder of the id from a second process starting under it.
  std::optional<std::string> instance;
};

}  // namespace drovek
