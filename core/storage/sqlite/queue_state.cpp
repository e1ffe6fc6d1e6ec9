#include "core/storage/sqlite/queue_state.hpp"

namespace drovek {

Result<std::vector<std::string>> sqlite_list_paused_queues(const SqliteBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  const SqlStatement select_paused_queue_names{
      "SELECT `queue_state`.`queue_name` FROM `queue_state` WHERE (`queue_state`.`paused` = ?)", {true}};
  return connection->query_all<std::string>(select_paused_queue_names,
                                            [](const sqlite::Row& row) { return row.text(0); });
}

}  // namespace drovek
