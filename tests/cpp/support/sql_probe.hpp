#pragma once
// The probe of a SQL store (see store_probe.hpp), written once for both SQL
// backends over the shared connection interface; a backend adds only how it
// refuses a write and how it narrows its statement limits. Every SQL text
// the storage tests need beyond the storage operations is in sql_probe.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/sql/pool.hpp"
#include "support/store_probe.hpp"

namespace drovek::testing {

class SqlProbe : public StoreProbe, public WriteRefusals {
 public:
  SqlProbe(sql::ConnectionPool& pool, SqlDialect dialect) : pool_(pool), dialect_(dialect) {}

  std::vector<JobRow> jobs(JobPlace place) override;
  std::vector<MetricRow> metrics() override;
  std::vector<JobErrorRow> job_errors() override;
  std::vector<ClaimRow> claims() override;
  std::vector<DeadJobEntry> dead_letters() override;
  std::vector<WorkerRow> workers() override;
  std::vector<LockRow> locks() override;
  std::optional<BucketRow> bucket(const std::string& key) override;
  std::pair<std::optional<std::string>, std::optional<std::string>> delivery_origin(
      const std::string& job_id) override;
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

  Fault refuse_archiving_job(const std::string& job_id) override;
  Fault refuse_archiving_in_queue(const std::string& queue) override;
  Fault refuse_archiving_beyond(std::int64_t rows) override;
  Fault refuse_changing_jobs_in_queue(const std::string& queue) override;
  Fault refuse_writing(Records records) override;

 protected:
  // A trigger that aborts every `event` (INSERT or UPDATE) of `table` whose
  // row meets `condition`, dropped when lifted.
  virtual Fault refuse(const std::string& event, const std::string& table, const std::string& condition) = 0;

  void exec(const std::string& sql);
  std::string next_fault_name() { return "refuse_" + std::to_string(++faults_); }

 private:
  // The probe writes `?` placeholders; PostgreSQL numbers its own.
  SqlStatement statement(const std::string& sql, std::vector<SqlValue> binds) const;
  void run(const std::string& sql, std::vector<SqlValue> binds);
  template <class T, class F>
  std::vector<T> rows(const std::string& sql, std::vector<SqlValue> binds, F&& convert);

  sql::ConnectionPool& pool_;
  SqlDialect dialect_;
  int faults_ = 0;
};

}  // namespace drovek::testing
