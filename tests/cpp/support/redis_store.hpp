#pragma once
// The Redis store under test: a backend under a key prefix of its own on the
// test server (its keys deleted with the store), and its probe, which reads
// and writes the keys the backend keeps (redis/job_codec.hpp, the topic
// keys and the coordination files).
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/storage/redis/connect.hpp"
#include "support/redis_prefix.hpp"
#include "support/store_probe.hpp"

namespace drovek::testing {

class RedisProbe final : public StoreProbe {
 public:
  explicit RedisProbe(RedisBackend backend) : backend_(std::move(backend)) {}

  std::vector<JobRow> jobs(JobPlace place) override;
  std::vector<MetricRow> metrics() override;
  std::vector<JobErrorRow> job_errors() override;
  std::vector<ClaimRow> claims() override;
  std::vector<DeadJobEntry> dead_letters() override;
  std::vector<WorkerRow> workers() override;
  std::vector<LockRow> locks() override;
  std::optional<BucketRow> bucket(const std::string& key) override;
  // A Redis record keeps the origin only in its notes, where it is read as
  // the SQL stores read it into their columns.
  std::pair<std::optional<std::string>, std::optional<std::string>> delivery_origin(
      const std::string& job_id) override;
  // A delivery on Redis keeps its lease end or "acked", nothing else: no
  // attempt count (read as 0), and an acknowledged one no lease end (0).
  std::vector<DeliveryRow> topic_deliveries(const std::string& topic) override;
  std::vector<std::string> ids(Records records) override;

  void force_status(const std::string& job_id, JobStatus status) override;
  void force_running(const std::string& job_id, std::int64_t started_at) override;
  bool spoil_record(const std::string& job_id) override;
  void put_job(const JobSeed& seed) override;
  void put_dead_letter(const DeadJobEntry& entry) override;
  void put_history(const std::string& id, std::int64_t at) override;
  void put_task_logs(std::int64_t count, std::int64_t at) override;
  void put_dependency(const std::string& id, const std::string& job_id, const std::string& depends_on) override;
  void put_replay(const std::string& id, const std::string& original_job_id) override;

  void put_bucket(const BucketRow& bucket) override;
  void put_paused_queue(const std::string& queue, bool paused) override;
  void put_earlier_schedule(const std::string& name, std::int64_t next_run) override;
  void set_claimed_at(const std::string& job_id, std::int64_t claimed_at) override;
  void set_worker(const std::string& worker_id, std::int64_t last_heartbeat, const std::string& status) override;
  // Redis batches are of fixed sizes, with no statement limit to narrow.
  void use_smallest_statement_limits() override {}

  // Every problem of the job indexes (support/redis_job_indexes.hpp), but
  // those of the jobs this probe itself left finished among the active
  // keys, where no operation leaves them.
  std::vector<std::string> index_problems() const;

 private:
  // What stores one task log line of job "j", task "t", under `id`.
  std::vector<redis::Command> log_commands(const std::string& id, std::int64_t at) const;
  std::optional<Job> live_job(const std::string& id);

  RedisBackend backend_;
  std::set<std::string> left_unchecked_;
  std::map<std::pair<std::string, std::string>, std::string> dependency_ids_;  // (job, dependency) to its id
};

class RedisTestStore final : public TestStore {
 public:
  static Result<std::unique_ptr<TestStore>> open();

  const StorageBackend& backend() const override { return backend_; }
  StoreProbe& probe() override { return *probe_; }
  Result<StorageBackend> connect_again(std::uint32_t connections) const override;
  void check_consistency() override;

 private:
  RedisTestStore() = default;

  // Declared first, so the keys are deleted after the connections close.
  RedisPrefix prefix_;
  StorageBackend backend_;
  std::unique_ptr<RedisProbe> probe_;
};

}  // namespace drovek::testing
