#pragma once
// Telling idle workers elsewhere that a transaction made a job claimable:
// the store's writers announce it on the change channel, inside the
// transaction, so that the announcement goes out with the commit and only
// with it. It rides with the statements the transaction defers, so it costs
// no round trip of its own.
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sql/connection.hpp"

namespace drovek::sql_ops {

// Announces on the connection's change channel; nothing where it has none
// (SQLite's watch sees every commit by itself). Once per transaction.
Status announce_claimable(sql::Connection& connection);

// Whether a job stored waiting for `awaiting` unfinished dependencies is
// claimable at `now`: jobs due later are found by the workers' polls.
inline bool claimable_at_once(const Job& job, std::int32_t awaiting, std::int64_t now) {
  return awaiting == 0 && job.scheduled_at <= now;
}

}  // namespace drovek::sql_ops
