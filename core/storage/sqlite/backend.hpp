#pragma once
// The SQLite arm of the storage backend: the pool of the database file,
// shared by every copy of the backend; the last copy closes it. Only the
// backend's own files see inside the pool, so holding a backend does not
// bring SQLite's headers along.
#include <memory>

namespace drovek {

namespace sqlite {
class Pool;
}  // namespace sqlite
namespace sql {
class ConnectionPool;
}  // namespace sql

struct SqliteBackend {
  std::shared_ptr<sqlite::Pool> pool;
};

// The shared SQL logic's way into the backend.
sql::ConnectionPool& sql_pool(const SqliteBackend& backend);

}  // namespace drovek
