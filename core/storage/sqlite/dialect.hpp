#pragma once
// The dialect every statement of this backend is rendered in.
#include "core/storage/sql/value.hpp"

namespace drovek::sqlite {

inline constexpr SqlDialect kDialect = SqlDialect::Sqlite;

}  // namespace drovek::sqlite
