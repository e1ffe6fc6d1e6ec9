#pragma once
// The announcement of a job made claimable, sent on the store's change
// channel (sql::Connection::change_channel) inside the transaction that
// makes it. PostgreSQL delivers it to the channel's listeners when the
// transaction commits, never for one rolled back, and folds the same
// announcement made twice in one transaction into one.
#include <string>

#include "core/storage/schema/statement_writer.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// SELECT pg_notify($1, ''). The function rather than NOTIFY, so that the
// channel is a bind and the statement is prepared once per session, like
// every other. PostgreSQL only.
SqlStatement notify_change(const std::string& channel);

// pg_notify($n, ''), inside a statement that announces only when it made
// something claimable.
void write_notify_call(schema::StatementWriter& out, const std::string& channel);

}  // namespace drovek::sql
