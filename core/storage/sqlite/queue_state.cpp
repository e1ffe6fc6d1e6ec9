/*
 * Reads the names of the paused queues with one query on a connection borrowed from the backend's
 * pool, held until the rows have been collected.
 */
#include "core/storage/sqlite/queue_state.hpp"

#include "core/storage/sql_common/queue_state.hpp"
#include "core/storage/sqlite/dialect.hpp"

namespace drovek {

Result<std::vector<std::string>> sqlite_list_paused_queues(const SqliteBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return connection->query_all<std::string>(sql::select_queue_state_paused(sqlite::kDialect),
                                            [](const sqlite::Row& row) { return row.text(0); });
}

}  // namespace drovek
