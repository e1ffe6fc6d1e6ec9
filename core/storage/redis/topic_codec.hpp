#pragma once
// The topic records on Redis: a declared topic is a field of the hash
// `topics` holding its JSON, a subscription the JSON under
// sub:{topic}:{name}. Both are compact objects on writing; reading also
// takes the array of their values in field order.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/storage/records.hpp"

namespace drovek::redis {

// "mode" is always "log": only log topics are declared. The record carries
// no name; the hash field is the name.
std::string encode_topic_entry(const TopicRecord& topic);
Result<TopicRecord> decode_topic_entry(std::string_view name, std::string_view text);

std::string encode_sub_entry(const SubscriptionRecord& subscription);
// "mode", "cursor" and the four settings may be missing; only the exact
// mode "log" is a log subscription.
Result<SubscriptionRecord> decode_sub_entry(std::string_view text);

// A stream entry id as (milliseconds, sequence): each part an unsigned
// decimal with an optional "+"; a part that is missing, empty, not a number
// or too large reads as 0. Ids order by this pair, not by their text.
std::pair<std::uint64_t, std::uint64_t> parse_stream_id(std::string_view id);
// The id as the stream writes it, "ms-seq", after parse_stream_id: a cursor
// stored by a caller becomes a bound the server accepts.
std::string stream_id_text(std::string_view id);

}  // namespace drovek::redis
