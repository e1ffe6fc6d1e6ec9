#pragma once
// A fresh PostgreSQL schema with a unique name, dropped (CASCADE) when the
// fixture goes away. `connect()` gives a connection whose search_path is it.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/postgres/connection.hpp"
#include "support/servers.hpp"

namespace drovek::testing {

class PostgresSchema {
 public:
  explicit PostgresSchema(std::string prefix = "drovek_test");
  ~PostgresSchema();
  PostgresSchema(const PostgresSchema&) = delete;
  PostgresSchema& operator=(const PostgresSchema&) = delete;

  bool available() const { return admin_.has_value(); }
  const std::string& name() const { return name_; }
  std::string url() const { return postgres_url(); }

  Result<postgres::Connection> connect() const;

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
