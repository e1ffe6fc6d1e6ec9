#pragma once
// Optional values as binds: an absent value is bound as NULL.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sqlite {

inline SqlValue bind_or_null(const std::optional<std::string>& value) {
  if (value) return *value;
  return SqlNull{SqlType::Text};
}

inline SqlValue bind_or_null(const std::optional<std::int64_t>& value) {
  if (value) return *value;
  return SqlNull{SqlType::Int8};
}

inline SqlValue bind_or_null(const std::optional<std::int32_t>& value) {
  if (value) return *value;
  return SqlNull{SqlType::Int4};
}

}  // namespace drovek::sqlite
