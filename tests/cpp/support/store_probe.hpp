#pragma once
// A store under test, and its probe: what a storage test sees and arranges
// in a store beyond the storage operations. The probe reads the side records
// an outcome writes, which no operation reads back; and puts jobs and
// records in a given state directly. Each backend under test
// implements it in its own terms, so a test body is the same on every
// backend.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "core/storage/records.hpp"

namespace drovek::testing {

// Where a job is kept: live (Pending or Running, or finished and not yet
// swept) or in the archive of finished jobs.
enum class JobPlace { Live, Archived };

// The records a test lists by id.
enum class Records {
  ArchivedJobs,
  DeadLetter,
  TaskLogs,
  TaskMetrics,
  JobErrors,
  Dependencies,
  Replays,
  ExecutionClaims,
  TopicMessages,
  TopicDeliveries,
};

struct JobRow {
  std::string id;
  std::string queue;
  JobStatus status = JobStatus::Pending;
  std::optional<std::string> error;
};

struct MetricRow {
  std::string id;
  std::string job_id;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  std::int64_t memory_bytes = 0;
  bool succeeded = false;
  std::optional<std::string> namespace_;
  std::int64_t recorded_at = 0;
};

struct JobErrorRow {
  std::string job_id;
  std::int32_t attempt = 0;
  std::string error;
  std::int64_t failed_at = 0;
};

struct ClaimRow {
  std::string job_id;
  std::string worker_id;
  std::int64_t claimed_at = 0;
  std::string token = {};  // empty for a claim made without one
};

struct WorkerRow {
  std::string worker_id;
  std::int64_t last_heartbeat = 0;
  std::string status;
  std::optional<std::string> resource_health;
};

struct LockRow {
  std::string name;
  std::string owner;
  std::int64_t acquired_at = 0;
  std::int64_t expires_at = 0;
};

struct BucketRow {
  std::string key;
  double tokens = 0;
  double max_tokens = 0;
  double refill_rate = 0;
  std::int64_t last_refill = 0;
};

// The lease state of a log message for one subscription.
struct DeliveryRow {
  std::string subscription_name;
  std::string message_id;
  bool acked = false;
  std::int32_t attempts = 0;
  std::int64_t lease_expires_at = 0;
};

// A job put straight into a place, with only what the tests vary.
struct JobSeed {
  JobPlace place = JobPlace::Live;
  std::string id;
  JobStatus status = JobStatus::Pending;
  std::string queue = "q";
  std::optional<std::string> namespace_ = std::nullopt;
  std::optional<std::int64_t> completed_at = std::nullopt;
  std::optional<std::int64_t> result_ttl_ms = std::nullopt;
  std::int64_t created_at = 1;  // scheduled then too
  std::string task_name = "t";
  std::optional<std::string> metadata = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  Bytes payload = {};
  std::optional<Bytes> result = std::nullopt;
};

// A write the store refuses until the guard is lifted or goes away.
class Fault {
 public:
  explicit Fault(std::function<void()> lift) : lift_(std::move(lift)) {}
  Fault(Fault&& other) noexcept : lift_(std::exchange(other.lift_, nullptr)) {}
  Fault(const Fault&) = delete;
  Fault& operator=(const Fault&) = delete;
  Fault& operator=(Fault&&) = delete;
  ~Fault() { lift(); }

  void lift() {
    if (lift_) std::exchange(lift_, nullptr)();
  }

 private:
  std::function<void()> lift_;
};

class StoreProbe {
 public:
  virtual ~StoreProbe() = default;

  virtual std::vector<JobRow> jobs(JobPlace place) = 0;
  virtual std::vector<MetricRow> metrics() = 0;
  virtual std::vector<JobErrorRow> job_errors() = 0;
  virtual std::vector<ClaimRow> claims() = 0;
  // Every entry in full, payload included.
  virtual std::vector<DeadJobEntry> dead_letters() = 0;
  virtual std::vector<WorkerRow> workers() = 0;
  virtual std::vector<LockRow> locks() = 0;
  virtual std::optional<BucketRow> bucket(const std::string& key) = 0;
  // The topic and subscription a live job was delivered from.
  virtual std::pair<std::optional<std::string>, std::optional<std::string>> delivery_origin(
      const std::string& job_id) = 0;
  // The deliveries of a topic, by subscription and message.
  virtual std::vector<DeliveryRow> topic_deliveries(const std::string& topic) = 0;
  // The ids of every record of the kind, sorted.
  virtual std::vector<std::string> ids(Records records) = 0;

  // A live job's status changed in place, as by a process this test does not
  // run; `force_running` also dates its start.
  virtual void force_status(const std::string& job_id, JobStatus status) = 0;
  virtual void force_running(const std::string& job_id, std::int64_t started_at) = 0;
  // A live job's record left unreadable, as other hands may leave it: on
  // SQLite its status stored as text, on Redis its record cut short. False
  // where the store's column types hold no such record (PostgreSQL).
  virtual bool spoil_record(const std::string& job_id) = 0;
  virtual void put_job(const JobSeed& seed) = 0;
  virtual void put_dead_letter(const DeadJobEntry& entry) = 0;
  // One task log, one task metric and one job error, each under `id`, all
  // dated `at`.
  virtual void put_history(const std::string& id, std::int64_t at) = 0;
  // `count` task logs dated `at`, written at once.
  virtual void put_task_logs(std::int64_t count, std::int64_t at) = 0;
  virtual void put_dependency(const std::string& id, const std::string& job_id, const std::string& depends_on) = 0;
  virtual void put_replay(const std::string& id, const std::string& original_job_id) = 0;
  virtual void put_bucket(const BucketRow& bucket) = 0;
  virtual void put_paused_queue(const std::string& queue, bool paused) = 0;
  // An enabled schedule of task "t" due at `next_run`, as a store written
  // before schedules recorded their namespace holds it.
  virtual void put_earlier_schedule(const std::string& name, std::int64_t next_run) = 0;
  virtual void set_claimed_at(const std::string& job_id, std::int64_t claimed_at) = 0;
  virtual void set_worker(const std::string& worker_id, std::int64_t last_heartbeat, const std::string& status) = 0;
  // Holds every statement to the smallest size the store may be built to
  // take, so that tests of work split across statements hold on every build.
  virtual void use_smallest_statement_limits() = 0;
};

// Faults that make one kind of write fail, to show what a step whose write
// fails leaves behind. Only the SQL stores have them: nothing refuses a
// write on Redis but a command that fails, and a script stopped by one keeps
// the writes it made before it.
class WriteRefusals {
 public:
  virtual ~WriteRefusals() = default;

  [[nodiscard]] virtual Fault refuse_archiving_job(const std::string& job_id) = 0;
  [[nodiscard]] virtual Fault refuse_archiving_in_queue(const std::string& queue) = 0;
  // Refuses each job archived once the archive holds `rows` jobs.
  [[nodiscard]] virtual Fault refuse_archiving_beyond(std::int64_t rows) = 0;
  [[nodiscard]] virtual Fault refuse_changing_jobs_in_queue(const std::string& queue) = 0;
  // Takes the kind of record out of reach: every write of it fails.
  [[nodiscard]] virtual Fault refuse_writing(Records records) = 0;
};

// One fresh, migrated store of a backend, for one test, with its probe.
class TestStore {
 public:
  virtual ~TestStore() = default;
  virtual const StorageBackend& backend() const = 0;
  virtual StoreProbe& probe() = 0;
  // A handle of its own on the same store, with `connections` connections,
  // as another process opens it.
  virtual Result<StorageBackend> connect_again(std::uint32_t connections) const = 0;
  // Checks what the backend keeps beside its records against them, after a
  // case has moved its jobs; a backend whose indexes are the store's own
  // tables has nothing to check.
  virtual void check_consistency() {}
  // The store's write refusals; none on a store that cannot undo a step
  // whole.
  virtual WriteRefusals* refusals() { return nullptr; }
};

}  // namespace drovek::testing
