#include "core/storage/sql_common/dead_letter_retry.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/reruns.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace d = schema::dead_letter;
using dead_letter_fields::kEntryColumns;
using dead_letter_fields::kListingColumns;

SqlStatement select_dead_for_auto_retry(SqlDialect dialect, std::int64_t cutoff, std::int32_t retry_ceiling,
                                        const std::optional<std::string>& namespace_,
                                        const std::vector<std::string>& queues, std::int64_t limit) {
  std::vector<Param> queue_params(queues.begin(), queues.end());
  // Jobs shed by overload or a dropping rate limit are never retried
  // automatically, nor jobs set aside without what running them again
  // takes; left in the page they would crowd out, oldest first, every entry
  // that may be retried.
  const std::vector<std::string_view> starts = auto_retry_passes_by();
  Condition left_out = starts_with(d::error, starts.front());
  for (std::size_t i = 1; i < starts.size(); ++i) left_out = left_out || starts_with(d::error, starts[i]);
  return Select(d::table)
      .columns(kListingColumns)
      .where(in_list(d::queue, std::move(queue_params)))
      .where(lt(d::dlq_retry_count, retry_ceiling))
      .where(le(d::failed_at, cutoff))
      .where(namespace_ ? eq(d::namespace_, *namespace_) : is_null(d::namespace_))
      .where(is_null(d::error) || !left_out)
      .order_by(asc(d::failed_at))
      .limit(limit)
      .render(dialect);
}

SqlStatement select_dead_letter_by_id(SqlDialect dialect, const std::string& id) {
  return Select(d::table).columns(kEntryColumns).where(eq(d::id, id)).limit(1).render(dialect);
}

SqlStatement delete_dead_letter_by_id(SqlDialect dialect, const std::string& id) {
  return Delete(d::table).where(eq(d::id, id)).render(dialect);
}

}  // namespace drovek::sql
