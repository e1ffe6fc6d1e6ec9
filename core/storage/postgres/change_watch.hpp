#pragma once
// The PostgreSQL change watch. The transaction that makes a job claimable
// (an enqueue, a retry due at once, a completion that releases waiting
// dependents) sends a notification on the schema's channel
// (`change_channel.hpp`), which the server delivers when it commits, and
// never for one rolled back. The watch holds a connection of its own,
// outside the pool, that listens on the channel, so an idle worker claims
// new work as soon as it is committed. Other writes are not announced: they
// give an idle worker nothing to claim, and its polls find what comes due by
// the clock (a delayed job, a retry's backoff) or by a queue being resumed.
//
// The server may end the listening session (an administrator, a restart,
// an idle limit). The watch notices at its next wait, connects and listens
// again, and answers that something changed, since what was announced
// meanwhile was heard by nobody; if it cannot connect, the wait fails and the
// next one tries again, while the worker's polls go on. A session silent
// for a while is asked for a sign of life, and one that gives none within
// the bound of `silent_peer.hpp` is taken for ended in the same way.
#include <memory>

#include "core/result.hpp"
#include "core/storage/change_watch.hpp"
#include "core/storage/postgres/backend.hpp"

namespace drovek {

// Fails when the listening connection cannot be opened; the worker then
// polls only.
Result<std::unique_ptr<ChangeWatch>> postgres_watch_changes(const PostgresBackend& backend);

}  // namespace drovek
