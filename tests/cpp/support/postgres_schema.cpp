/*
 * Creates a uniquely named schema over one connection, keeps that connection to drop the schema at
 * the end, and opens further connections that resolve unqualified names in it.
 */
#include "support/postgres_schema.hpp"

#include <fmt/format.h>

#include "core/uuid.hpp"

namespace drovek::testing {

PostgresSchema::PostgresSchema(std::string prefix) {
  name_ = fmt::format("{}_{}", prefix, uuid_v7().substr(24));
  auto admin = postgres::Connection::connect(postgres_url());
  if (!admin.ok()) return;
  if (!admin->exec(fmt::format("CREATE SCHEMA \"{}\"", name_)).ok()) return;
  // Set only once the schema exists, so available() and the destructor's DROP both depend on its
  // creation having succeeded.
  admin_.emplace(std::move(*admin));
}

PostgresSchema::~PostgresSchema() {
  if (admin_) (void)admin_->exec(fmt::format("DROP SCHEMA IF EXISTS \"{}\" CASCADE", name_));
}

Result<postgres::Connection> PostgresSchema::connect() const {
  auto conn = postgres::Connection::connect(postgres_url());
  if (!conn.ok()) return conn;
  DROVEK_TRY(conn->exec(fmt::format("SET search_path TO \"{}\"", name_)));
  return conn;
}

}  // namespace drovek::testing
