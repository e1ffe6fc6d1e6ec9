#pragma once
// A numbered schema migration: a name that orders it and keys the migrations
// table, and the statements that bring a database from the previous version
// to this one. Migrations are stateless and shared; nothing reverts them.
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql/value.hpp"

namespace drovek::migrations {

struct MigrationStatement {
  // One complete statement in the target dialect, without a trailing semicolon.
  std::string sql;
  // SQLite has no ADD COLUMN IF NOT EXISTS: an added column that a table
  // already has fails with "duplicate column", which such statements accept.
  bool tolerate_duplicate_column = false;
};

class Migration {
 public:
  virtual ~Migration() = default;
  // Four-digit sequence number, underscore, words: "0005_topic_messages".
  virtual std::string_view name() const = 0;
  // Built fresh on every call, in execution order; may be empty.
  virtual std::vector<MigrationStatement> up(SqlDialect dialect) const = 0;
};

// A migration whose statements depend on nothing but the dialect.
class StaticMigration final : public Migration {
 public:
  using Builder = std::vector<MigrationStatement> (*)(SqlDialect);

  constexpr StaticMigration(std::string_view name, Builder build) : name_(name), build_(build) {}

  std::string_view name() const override { return name_; }
  std::vector<MigrationStatement> up(SqlDialect dialect) const override { return build_(dialect); }

 private:
  std::string_view name_;
  Builder build_;
};

using MigrationList = std::vector<const Migration*>;

// The migrations of the queue's own schema, in name order.
const MigrationList& core_migrations();

}  // namespace drovek::migrations
