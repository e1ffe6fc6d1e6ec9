#pragma once
// The table that records applied migrations, one row per name. The runners
// serve several schemas (the core one and the workflow stores'), so the
// table name is a parameter. Values are written inline: migration names are
// plain ASCII and the runner binds nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/storage/sql/value.hpp"

namespace drovek::migrations {

std::string migrations_table_create_sql(std::string_view table_name, SqlDialect dialect);
std::string migrations_table_select_sql(std::string_view table_name, SqlDialect dialect);
// Does nothing when the name is already recorded.
std::string migrations_table_insert_sql(std::string_view table_name, std::string_view name,
                                        std::int64_t applied_at, SqlDialect dialect);

}  // namespace drovek::migrations
