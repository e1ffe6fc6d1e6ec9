#pragma once
// `ExecutorMessage`, what an executor (a prefork child or a remote executor)
// sends to the scheduler side (hello, heartbeat, progress, task_log, success,
// failure, cancelled), with its header encoder and decoder and
// `build_task_log_message`. Frames of this family are written and read with
// the operations of frame.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/protocol/error.hpp"

namespace drovek::protocol {

struct ExecutorMessage {
  struct Hello {
    std::string executor_id;
    std::string sdk;
    std::string version;
    std::vector<std::string> tasks;
    std::uint32_t slots = 0;
    std::uint32_t protocol_version = 0;
    std::optional<std::string> token;  // no member at all when absent
    bool operator==(const Hello&) const = default;
  };
  struct Heartbeat {
    std::uint32_t free_slots = 0;
    bool operator==(const Heartbeat&) const = default;
  };
  struct Progress {
    std::string job_id;
    std::int32_t progress = 0;
    bool operator==(const Progress&) const = default;
  };
  // One log record of a running task; its extra text is the payload.
  struct TaskLog {
    std::string job_id;
    std::string task_name;
    std::string level;
    std::string message;
    std::optional<std::uint64_t> extra_len;
    bool operator==(const TaskLog&) const = default;
  };
  // The serialized result is the payload; no `result_len` means no result,
  // which differs from an empty one (0).
  struct Success {
    std::string job_id;
    std::optional<std::uint64_t> result_len;
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    bool operator==(const Success&) const = default;
  };
  struct Failure {
    std::string job_id;
    std::string error;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    bool should_retry = false;
    bool timed_out = false;
    bool operator==(const Failure&) const = default;
  };
  struct Cancelled {
    std::string job_id;
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    bool operator==(const Cancelled&) const = default;
  };

  using Body = std::variant<Hello, Heartbeat, Progress, TaskLog, Success, Failure, Cancelled>;

  template <class Variant>
    requires std::is_constructible_v<Body, Variant&&>
  ExecutorMessage(Variant&& variant) : body(std::forward<Variant>(variant)) {}

  // "hello", "heartbeat", "progress", "task_log", "success", "failure" or
  // "cancelled".
  std::string_view type_name() const;
  // The payload length the header announces: `extra_len` of a task_log or
  // `result_len` of a success when present, else 0.
  std::uint64_t declared_payload_len() const;

  bool operator==(const ExecutorMessage&) const = default;

  Body body;
};

// The type names in declared order.
inline constexpr std::string_view EXECUTOR_MESSAGE_TYPES[] = {
    "hello", "heartbeat", "progress", "task_log", "success", "failure", "cancelled"};

// The compact JSON header object, without its line feed.
std::string encode_executor_message(const ExecutorMessage& message);
// Reads one header line (its line feed may be included). Failures are
// MalformedHeader carrying the decoder's message, e.g.
// "unknown variant `Hello`, expected one of `hello`, ...".
ProtocolResult<ExecutorMessage> decode_executor_message(std::string_view line);

// A task_log message and its payload: `extra_len` is the length of `extra`
// and the payload a copy of it, or absent and empty without `extra`.
std::pair<ExecutorMessage, std::vector<std::uint8_t>> build_task_log_message(
    std::string job_id, std::string task_name, std::string level, std::string message,
    std::optional<std::span<const std::uint8_t>> extra);

}  // namespace drovek::protocol
