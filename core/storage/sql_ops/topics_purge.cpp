/*
 * Chooses expired and consumed topic messages and deletes them in one write transaction. The ids
 * gather in a Doomed in a fixed order: expired, passed by the log cursors, acknowledged by the
 * leasing subscriptions. Later steps ask only for the room the earlier ones left. The finished
 * list, freed of duplicates, drives the message deletes and then the delivery deletes. The log
 * positions are read once and shared by both consumption steps.
 */
#include "core/storage/sql_ops/topics_purge.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/storage/sql_common/topic_deliveries.hpp"
#include "core/storage/sql_common/topic_messages.hpp"
#include "core/storage/sql_common/topic_subscriptions.hpp"
#include "core/storage/sql_ops/chunks.hpp"

namespace drovek::sql_ops {

namespace {

using Ids = std::vector<std::string>;
using NamesByTopic = std::map<std::string, std::set<std::string>>;

// The ids to delete, held to the budget.
class Doomed {
 public:
  explicit Doomed(std::int64_t budget) : budget_(budget) {}
  // Counts ids before duplicates are dropped, so a message added twice takes two places. With a
  // budget of 5 and the ids a, b, b, c, d there is no room left, yet only four messages are
  // deleted.
  std::int64_t room() const { return budget_ - static_cast<std::int64_t>(ids_.size()); }
  bool full() const { return room() <= 0; }
  void add(std::string id) { ids_.push_back(std::move(id)); }
  void add_all(Ids ids) {
    for (std::string& id : ids) add(std::move(id));
  }
  // Sorted and without duplicates: an expired message may also be consumed.
  Ids take() && {
    std::sort(ids_.begin(), ids_.end());
    // std::unique drops only neighbouring equals, which is why the sort has to come first.
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    // A plain return would copy the member, hence the explicit move. The object is spent
    // afterwards.
    return std::move(ids_);
  }

 private:
  std::int64_t budget_;
  Ids ids_;
};

// Per topic, the smallest cursor of its log subscriptions; a topic with one
// that has none yet gets no floor (nullopt), since it still has everything
// to read.
std::map<std::string, std::optional<std::string>> cursor_floors(const std::vector<sql::LogPosition>& positions) {
  std::map<std::string, std::optional<std::string>> floors;
  for (const sql::LogPosition& position : positions) {
    auto [entry, first] = floors.try_emplace(position.topic, position.cursor);
    if (first) continue;
    // Once a floor is empty it stays empty, whatever follows. Cursors m5, none, m3 give m5, then
    // nothing, and m3 does not bring it back; m5 followed by m3 alone gives m3.
    if (!position.cursor || !entry->second) {
      entry->second.reset();
    } else if (*position.cursor < *entry->second) {
      entry->second = position.cursor;
    }
  }
  return floors;
}

// Walks the topics in name order, so a small budget is spent on the first names and the others
// wait for a later purge. A topic without log subscriptions has no position and is not touched
// here.
Status add_consumed_by_cursor(sql::Connection& connection, const std::vector<sql::LogPosition>& positions,
                              Doomed& doomed) {
  for (const auto& [topic, floor] : cursor_floors(positions)) {
    if (doomed.full()) break;
    if (!floor) continue;
    DROVEK_TRY_ASSIGN(Ids ids, connection.query_texts(sql::select_topic_message_ids_up_to(connection.dialect(), topic,
                                                                                        *floor, doomed.room())));
    doomed.add_all(std::move(ids));
  }
  return {};
}

// The oldest messages of `topic` that all `required` leasing subscriptions
// have acknowledged.
Status add_acknowledged_of_topic(sql::Connection& connection, const std::string& topic, std::size_t required,
                                 Doomed& doomed) {
  // Looks at no more messages than there is room for, which keeps the step within the budget. An
  // unacknowledged old message still uses up a place: with room for 2, m1 unacknowledged and m2
  // and m3 acknowledged, only m2 is added.
  DROVEK_TRY_ASSIGN(const Ids oldest, connection.query_texts(sql::select_topic_message_ids_oldest(
                                                                connection.dialect(), topic, doomed.room())));
  std::map<std::string, std::int64_t> acked;
  DROVEK_TRY(for_each_chunk(oldest, [&](std::span<const std::string> chunk) {
    return connection.query(sql::count_topic_deliveries_acked_by_message(connection.dialect(), topic, chunk),
                            [&](const sql::Row& row) -> Status {
                              acked[row.text(0)] = row.int64(1);
                              return {};
                            });
  }));
  for (const std::string& id : oldest) {
    // A message missing from the counts has no acknowledgement to show and is kept. With two
    // leasing subscriptions a count of 2 dooms the message, while a count of 1 leaves it.
    const auto count = acked.find(id);
    if (count != acked.end() && count->second == static_cast<std::int64_t>(required)) doomed.add(id);
  }
  return {};
}

Status add_consumed_by_leases(sql::Connection& connection, const std::vector<sql::LogPosition>& positions,
                              Doomed& doomed) {
  NamesByTopic leasing;
  DROVEK_TRY(connection.query(sql::select_topic_deliveries_subscriptions(connection.dialect()),
                              [&](const sql::Row& row) -> Status {
                                leasing[row.text(0)].insert(row.text(1));
                                return {};
                              }));
  NamesByTopic log_subscriptions;
  for (const sql::LogPosition& position : positions)
    log_subscriptions[position.topic].insert(position.subscription_name);
  for (const auto& [topic, leasers] : leasing) {
    if (doomed.full()) break;
    // A log subscription that has never leased (a cursor reader) still has
    // every message of the topic to consume.
    const auto logs = log_subscriptions.find(topic);
    // std::includes needs both ranges sorted, which std::set guarantees. Log subscriptions a and b
    // with only a leasing skip the topic; with a, b and c leasing it goes on, and all three must
    // have acknowledged. A topic without log subscriptions passes too.
    if (logs != log_subscriptions.end() &&
        !std::includes(leasers.begin(), leasers.end(), logs->second.begin(), logs->second.end())) {
      continue;
    }
    DROVEK_TRY(add_acknowledged_of_topic(connection, topic, leasers.size(), doomed));
  }
  return {};
}

}  // namespace

Result<std::uint64_t> purge_topic_messages(sql::ConnectionPool& pool, std::int64_t now, std::int64_t max_rows) {
  if (max_rows < 1) return std::uint64_t{0};
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  const SqlDialect dialect = connection->dialect();
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<std::uint64_t> {
    DROVEK_TRY_ASSIGN(const auto positions, connection->query_all<sql::LogPosition>(
                                                sql::select_topic_subscriptions_log_positions(dialect),
                                                sql::log_position_from_row));
    Doomed doomed(max_rows);
    // Nothing is doomed yet, so the whole budget is open to expired messages.
    DROVEK_TRY_ASSIGN(Ids expired, connection->query_texts(sql::select_topic_message_ids_expired(dialect, now, max_rows)));
    doomed.add_all(std::move(expired));
    DROVEK_TRY(add_consumed_by_cursor(*connection, positions, doomed));
    // The lease step begins with a query of its own before it checks the budget; testing here
    // saves that statement.
    if (!doomed.full()) DROVEK_TRY(add_consumed_by_leases(*connection, positions, doomed));
    const Ids ids = std::move(doomed).take();
    std::uint64_t deleted = 0;
    DROVEK_TRY(for_each_chunk(ids, [&](std::span<const std::string> chunk) -> Status {
      DROVEK_TRY_ASSIGN(const std::int64_t n, connection->execute(sql::delete_topic_messages_by_ids(dialect, chunk)));
      deleted += static_cast<std::uint64_t>(n);
      return {};
    }));
    // Runs in the same transaction as the message deletes. The delivery rows removed here are not
    // part of the returned number.
    DROVEK_TRY(for_each_chunk(ids, [&](std::span<const std::string> chunk) {
      return connection->execute_deferred(sql::delete_topic_deliveries_by_message_ids(dialect, chunk));
    }));
    return deleted;
  });
}

}  // namespace drovek::sql_ops
