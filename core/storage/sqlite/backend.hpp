#pragma once
// The SQLite arm of the storage backend: the pool of the database file,
// shared by every copy of the backend; the last copy closes it.
#include <memory>

#include "core/storage/sqlite/pool.hpp"

namespace drovek {

struct SqliteBackend {
  std::shared_ptr<sqlite::Pool> pool;
};

}  // namespace drovek
