#include "core/storage/sqlite/change_watch.hpp"

#include <cstdint>

#include "core/storage/sqlite/pool.hpp"

namespace drovek {

namespace {

const SqlStatement kDataVersion{"PRAGMA data_version", {}};

class DataVersionWatch final : public ChangeWatch {
 public:
  DataVersionWatch(sqlite::Connection connection, std::int64_t seen)
      : connection_(std::move(connection)), seen_(seen) {}

  Result<bool> changed() override {
    DROVEK_TRY_ASSIGN(const std::int64_t version, read(connection_));
    const bool moved = version != seen_;
    seen_ = version;
    return moved;
  }

  static Result<std::int64_t> read(sqlite::Connection& connection) {
    DROVEK_TRY_ASSIGN(auto version,
                      connection.query_one<std::int64_t>(kDataVersion, [](const sql::Row& row) { return row.int64(0); }));
    return version.value_or(0);
  }

 private:
  sqlite::Connection connection_;
  std::int64_t seen_;
};

}  // namespace

Result<std::unique_ptr<ChangeWatch>> sqlite_watch_changes(const SqliteBackend& backend) {
  DROVEK_TRY_ASSIGN(sqlite::Connection connection, sqlite::Connection::open(backend.pool->path()));
  DROVEK_TRY_ASSIGN(const std::int64_t seen, DataVersionWatch::read(connection));
  return std::unique_ptr<ChangeWatch>(std::make_unique<DataVersionWatch>(std::move(connection), seen));
}

}  // namespace drovek
