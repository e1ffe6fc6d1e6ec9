#pragma once
// A fresh PostgreSQL schema with a unique name, dropped (CASCADE) when the
// fixture goes away. `connect()` gives a connection whose search_path is it.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/storage/postgres/connection.hpp"
#include "core/uuid.hpp"
#include "support/servers.hpp"

namespace drovek::testing {

class PostgresSchema {
 public:
  explicit PostgresSchema(std::string prefix = "drovek_test") {
    name_ = fmt::format("{}_{}", prefix, uuid_v7().substr(24));
    auto admin = postgres::Connection::connect(postgres_url());
    if (!admin.ok()) return;
    if (!admin->exec(fmt::format("CREATE SCHEMA \"{}\"", name_)).ok()) return;
    admin_.emplace(std::move(*admin));
  }
  ~PostgresSchema() {
    if (admin_) (void)admin_->exec(fmt::format("DROP SCHEMA IF EXISTS \"{}\" CASCADE", name_));
  }
  PostgresSchema(const PostgresSchema&) = delete;
  PostgresSchema& operator=(const PostgresSchema&) = delete;

  bool available() const { return admin_.has_value(); }
  const std::string& name() const { return name_; }
  std::string url() const { return postgres_url(); }

  Result<postgres::Connection> connect() const {
    auto conn = postgres::Connection::connect(postgres_url());
    if (!conn.ok()) return conn;
    DROVEK_TRY(conn->exec(fmt::format("SET search_path TO \"{}\"", name_)));
    return conn;
  }

 private:
  std::string name_;
  std::optional<postgres::Connection> admin_;
};

}  // namespace drovek::testing

// Declares `schema_var` and skips (or, under CI=true, fails) the test when
// PostgreSQL cannot be reached.
#define DROVEK_REQUIRE_POSTGRES(schema_var)                         \
  ::drovek::testing::PostgresSchema schema_var;                     \
  if (!schema_var.available()) DROVEK_SERVER_UNAVAILABLE("PostgreSQL")
