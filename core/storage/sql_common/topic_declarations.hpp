#pragma once
// Declared topics: a declaration makes a topic keep its publishes as a log
// even while no log subscription reads it.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/records.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

namespace topic_fields {
namespace t = schema::topics;
using R = TopicRecord;
inline constexpr FieldBinding<R> kBindings[] = {
    bind_field<&R::name>(t::name),
    bind_field<&R::mode>(t::mode),
    bind_field<&R::retention_ms>(t::retention_ms),
    bind_field<&R::created_at>(t::created_at),
};
}  // namespace topic_fields

inline constexpr auto topic_from_row = row_reader(schema::topics::columns, topic_fields::kBindings);

// Declares the log topic `name`; a second declaration keeps the first
// `created_at` and replaces the retention, an absent one clearing it.
SqlStatement upsert_topics(SqlDialect dialect, const std::string& name, std::optional<std::int64_t> retention_ms,
                           std::int64_t created_at);
// The four columns of every declared topic, in the database's order.
SqlStatement select_topics(SqlDialect dialect);
// The declaration of `name`: one row or none.
SqlStatement select_topics_by_name(SqlDialect dialect, const std::string& name);

}  // namespace drovek::sql
