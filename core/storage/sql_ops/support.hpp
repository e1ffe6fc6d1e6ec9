#pragma once
// Small pieces the shared SQL operations use alike.
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sql/pool.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

// "job not found: {id}"
inline CoreError job_not_found(const std::string& id) { return {ErrorKind::JobNotFound, id}; }

// Runs one statement, rendered for the lent connection's dialect, outside
// any transaction; the number of rows it changed.
inline Result<std::int64_t> execute_once(sql::ConnectionPool& pool,
                                         const std::function<SqlStatement(SqlDialect)>& render) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->execute(render(connection->dialect()));
}

}  // namespace drovek::sql_ops
