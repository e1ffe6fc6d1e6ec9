#pragma once
// The PostgreSQL arm of the storage backend: the validated schema name and
// the pool of connections to it, shared by every copy of the backend; the
// last copy closes it. Only the backend's own files see inside the pool, so
// holding a backend does not bring libpq's headers along.
#include <memory>
#include <string>

namespace drovek {

namespace postgres {
class Pool;
}  // namespace postgres
namespace sql {
class ConnectionPool;
}  // namespace sql

struct PostgresBackend {
  std::string schema;
  std::shared_ptr<postgres::Pool> pool;
};

// The shared SQL logic's way into the backend.
sql::ConnectionPool& sql_pool(const PostgresBackend& backend);

}  // namespace drovek
