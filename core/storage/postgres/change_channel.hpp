#pragma once
// The channel on which a schema's writers announce work they made
// claimable (NOTIFY) and its workers' change watches hear of it (LISTEN).
// Channels are per database, not per schema, so the schema's name is part of
// the channel's: a queue in another schema never wakes this one's workers.
#include <string>
#include <string_view>

namespace drovek::postgres {

// "drovek_changes_<schema>". A channel is an identifier, which PostgreSQL
// cuts at 63 bytes; a name that would be longer keeps its start and ends
// with a digest of the whole schema name instead, so that two long schema
// names sharing a start still get channels of their own. Schema names hold
// letters, digits and underscores only, so the channel needs no escaping
// beyond an identifier's quotes.
std::string change_channel(std::string_view schema);

}  // namespace drovek::postgres
