/*
 * Queues a notify statement among the connection's deferred ones, or returns success at once when
 * there is no channel.
 */
#include "core/storage/sql_ops/change_notice.hpp"

#include "core/storage/sql_common/change_notice.hpp"

namespace drovek::sql_ops {

Status announce_claimable(sql::Connection& connection) {
  const auto channel = connection.change_channel();
  if (!channel) return {};
  return connection.execute_deferred(sql::notify_change(*channel));
}

}  // namespace drovek::sql_ops
