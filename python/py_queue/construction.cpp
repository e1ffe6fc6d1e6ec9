// PyQueue construction: argument checks in their fixed order, opening the
// storage backend and checking the storage contract without the interpreter
// lock, and the queue's representation.
#include <fmt/format.h>
#include <sched.h>

#include <map>
#include <thread>

#include "core/storage/dispatch/open.hpp"
#include "python/bind/gil.hpp"
#include "python/log_bridge.hpp"
#include "python/py_queue/durations.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/retention_argument.hpp"
#include "python/py_queue/workflow_ops/store_slot.hpp"

namespace drovek::python {

namespace {

// With auto_migrate off, an unmigrated database has no settings table yet:
// such a queue defers its migrations and is allowed to open.
Status check_storage_contract(bool auto_migrate, const StorageBackend& backend) {
  if (!auto_migrate) {
    DROVEK_TRY_ASSIGN(bool migrated, storage_is_migrated(backend));
    if (!migrated) return {};
  }
  return check_contract_floor(backend);
}

// SQLite would give each of the queue's connections a database of its own
// for ":memory:" and "": neither is a store that the queue's connections, or
// its worker processes, could share.
void check_sqlite_path(const std::string& db_path) {
  if (db_path.empty() || db_path == ":memory:") {
    bind::raise_value_error(fmt::format(
        "db_path '{}' names a database private to each connection, which the queue's connections and workers "
        "could not share: give a file path",
        db_path));
  }
}

// Opens the store and checks its contract, without the interpreter lock.
StorageBackend open_checked(const StorageTarget& target, bool auto_migrate) {
  return bind::unwrap_without_gil([&]() -> Result<StorageBackend> {
    DROVEK_TRY_ASSIGN(StorageBackend backend, storage_open(target, auto_migrate));
    // On failure the backend is dropped here, still without the lock,
    // since closing the pool waits for its connections.
    DROVEK_TRY(check_storage_contract(auto_migrate, backend));
    return backend;
  });
}

StorageBackend open_storage_backend(const std::string& backend_name, bool auto_migrate, const std::string& db_path,
                                    const std::optional<std::string>& db_url, const std::optional<std::uint32_t>& pool_size,
                                    const std::string& schema) {
  if (backend_name == "sqlite") {
    check_sqlite_path(db_path);
    return open_checked(SqliteTarget{db_path}, auto_migrate);
  }
  if (backend_name == "postgres" || backend_name == "postgresql") {
    if (!db_url) bind::raise_value_error("db_url is required for postgres backend");
    if (pool_size && *pool_size == 0) bind::raise_value_error("pool_size must be at least 1");
    return open_checked(PostgresTarget{*db_url, schema, pool_size.value_or(kDefaultPostgresPoolSize)}, auto_migrate);
  }
  if (backend_name == "redis") {
    if (!db_url) bind::raise_value_error("db_url is required for redis backend");
    return open_checked(RedisTarget{*db_url}, auto_migrate);
  }
  bind::raise_value_error(
      fmt::format("Unknown backend: '{}'. Available backends: {}.", backend_name, "sqlite, postgres, redis"));
}

// Processors this process may run on (its affinity mask), else the
// machine's count, else 4.
std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  unsigned int hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 4;
}

PyQueue construct(std::string db_path, std::uint64_t workers, std::int32_t default_retry, std::int64_t default_timeout,
                  std::int32_t default_priority, std::optional<std::int64_t> result_ttl, std::string backend,
                  std::optional<std::string> db_url, std::string schema,
                  std::optional<std::uint32_t> pool_size, std::uint64_t scheduler_poll_interval_ms,
                  std::uint32_t scheduler_reap_interval, std::uint32_t scheduler_cleanup_interval,
                  std::uint64_t scheduler_batch_size, std::optional<std::string> namespace_, bool push_dispatch,
                  std::optional<std::int64_t> dlq_auto_retry_delay, std::int32_t dlq_auto_retry_max,
                  std::optional<RetentionArgument> retention, bool auto_migrate) {
  if (result_ttl && *result_ttl < 0) bind::raise_value_error("result_ttl must be non-negative");
  if (dlq_auto_retry_delay && *dlq_auto_retry_delay < 0) bind::raise_value_error("dlq_auto_retry_delay must be non-negative");
  if (dlq_auto_retry_max < 0) bind::raise_value_error("dlq_auto_retry_max must be non-negative");
  std::optional<std::int64_t> result_ttl_ms;
  if (result_ttl) {
    result_ttl_ms = checked_seconds_to_ms(*result_ttl);
    if (!result_ttl_ms) bind::raise_value_error("result_ttl too large, would overflow");
  }
  std::optional<scheduler::RetentionConfig> retention_config = parse_retention_config(retention);
  std::optional<std::int64_t> dlq_auto_retry_delay_ms;
  if (dlq_auto_retry_delay) {
    dlq_auto_retry_delay_ms = checked_seconds_to_ms(*dlq_auto_retry_delay);
    if (!dlq_auto_retry_delay_ms) bind::raise_value_error("dlq_auto_retry_delay too large, would overflow");
  }

  // What the core logs from here on (an earlier Redis layout's keys left
  // as the store opens, a pool's lost connection, a store that stops
  // answering) reaches Python's logging whether or not this process ever
  // runs a worker; before the bridge, the core drops every record.
  install_log_bridge();
  StorageBackend storage = open_storage_backend(backend, auto_migrate, db_path, db_url, pool_size, schema);
  // The open ran without the interpreter lock, so what it logged (a Redis
  // that may evict keys, an earlier layout's keys moved) waits for the
  // bridge's thread: it is handed to Python's logging before the queue is,
  // so that a caller reads it in order, whatever the machine's load.
  flush_core_log();

  return PyQueue{
      .result_ttl_ms = result_ttl_ms,
      .dlq_auto_retry_delay_ms = dlq_auto_retry_delay_ms,
      .retention = retention_config,
      .db_path = std::move(db_path),
      .namespace_ = std::move(namespace_),
      .backend = std::move(storage),
      .shutdown_requested = std::make_shared<std::atomic<bool>>(false),
      .active_pool = std::make_shared<ActivePoolSlot>(),
      .worker_wakeups = std::make_shared<WorkerWakeups>(),
      .workflow_store = std::make_shared<util::PerProcess<WorkflowStoreSlot>>(),
      .workers = workers == 0 ? available_processors() : static_cast<std::size_t>(workers),
      .default_timeout = default_timeout,
      .scheduler_poll_interval_ms = scheduler_poll_interval_ms,
      .scheduler_batch_size = scheduler_batch_size == 0 ? 1 : static_cast<std::size_t>(scheduler_batch_size),
      .default_retry = default_retry,
      .default_priority = default_priority,
      .scheduler_reap_interval = scheduler_reap_interval,
      .scheduler_cleanup_interval = scheduler_cleanup_interval,
      .dlq_auto_retry_max = dlq_auto_retry_max,
      .push_dispatch = push_dispatch,
      .auto_migrate = auto_migrate,
  };
}

std::string queue_repr(const PyQueue& queue) {
  return fmt::format("PyQueue(db_path='{}', workers={})", queue.db_path, queue.workers);
}

}  // namespace

void add_construction(QueueClass& queue_class) {
  queue_class.constructor<&construct>().repr<&queue_repr>();
}

}  // namespace drovek::python
