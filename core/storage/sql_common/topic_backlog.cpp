/*
 * Counts dead letters per topic and subscription, leaving out those with no subscription name.
 */
#include "core/storage/sql_common/topic_backlog.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

SqlStatement count_dead_letter_by_subscription(SqlDialect dialect) {
  namespace dl = schema::dead_letter;
  // Grouping by both columns keeps apart equal subscription names under different topics.
  return Select(dl::table)
      .column(dl::topic)
      .column(dl::subscription_name)
      .count(dl::id)
      .where(is_not_null(dl::subscription_name))
      .group_by(dl::topic)
      .group_by(dl::subscription_name)
      .render(dialect);
}

}  // namespace drovek::sql
