#pragma once
// The SQL backends (SQLite, PostgreSQL) share one implementation of most
// operations: the logic of core/storage/sql_ops/, run on the backend's pool.
// A dispatch function reaches it for either backend with one arm,
//
//   route(backend, [&](const SqlBackend auto& b) { return sql_ops::get_job(sql_pool(b), id, ns); });
//
// and writes an arm per backend only where the backends differ.
#include <concepts>

#include "core/storage/backend.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::dispatch {

template <class Backend>
concept SqlBackend = requires(const Backend& backend) {
  { sql_pool(backend) } -> std::same_as<sql::ConnectionPool&>;
};

}  // namespace drovek::dispatch
