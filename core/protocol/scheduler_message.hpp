#pragma once
// `SchedulerMessage`, what the scheduler side sends to an executor (hello_ack,
// job, cancel, shutdown), with its header encoder and decoder. Frames of this
// family are written and read with the operations of frame.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/protocol/error.hpp"

namespace drovek::protocol {

struct SchedulerMessage {
  // Answers the executor's hello; the prefork pool sends scheduler_id
  // "prefork" and no capabilities.
  struct HelloAck {
    std::string scheduler_id;
    std::uint32_t protocol_version = 0;
    std::vector<std::string> capabilities;
    bool operator==(const HelloAck&) const = default;
  };
  // One job to run; `payload_len` payload bytes follow the header.
  struct Job {
    std::string id;
    std::string task_name;
    std::uint64_t payload_len = 0;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::string queue;
    std::int64_t timeout_ms = 0;  // below 1: no deadline
    std::optional<std::string> namespace_;  // the member "namespace"
    std::vector<std::string> disabled_middleware;
    std::optional<std::string> metadata;
    bool operator==(const Job&) const = default;
  };
  struct Cancel {
    std::string job_id;
    bool operator==(const Cancel&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };

  using Body = std::variant<HelloAck, Job, Cancel, Shutdown>;

  template <class Variant>
    requires std::is_constructible_v<Body, Variant&&>
  SchedulerMessage(Variant&& variant) : body(std::forward<Variant>(variant)) {}

  // "hello_ack", "job", "cancel" or "shutdown".
  std::string_view type_name() const;
  // The payload length the header announces: `payload_len` of a job, else 0.
  std::uint64_t declared_payload_len() const;

  bool operator==(const SchedulerMessage&) const = default;

  Body body;
};

// The type names in declared order.
inline constexpr std::string_view SCHEDULER_MESSAGE_TYPES[] = {"hello_ack", "job", "cancel", "shutdown"};

// The compact JSON header object, without its line feed.
std::string encode_scheduler_message(const SchedulerMessage& message);
// Reads one header line (its line feed may be included). Failures are
// MalformedHeader carrying the decoder's message, e.g.
// "missing field `timeout_ms`".
ProtocolResult<SchedulerMessage> decode_scheduler_message(std::string_view line);

}  // namespace drovek::protocol
