#pragma once
// Facts a job carries inside its JSON texts that the stores copy into
// columns of their own.
#include <cstdint>
#include <optional>
#include <string>

namespace drovek {

struct TopicFields {
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
};

// A fan-out delivery names its origin in its notes: the string members
// "topic" and "subscription". Both or neither are taken.
TopicFields topic_fields_from_notes(const std::optional<std::string>& notes);

// How often the job was already re-enqueued from the dead letters: the
// integer "__dlq_retry_count" of its metadata (its low 32 bits), else 0.
std::int32_t dlq_retry_count_from_metadata(const std::optional<std::string>& metadata);

}  // namespace drovek
