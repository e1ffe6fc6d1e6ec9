/*
 * Checks how frames read from a child are split between the side channel and the reader. Progress
 * and task logs are consumed, which an empty result signals, and go to whatever channel the slot
 * holds at that moment; other frames are handed back unchanged. A recording channel turns each
 * call into one line of text, so that order, arguments and decoded payload can be compared at
 * once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/prefork/side_frames.hpp"

namespace drovek::python::prefork {
namespace {

using Message = protocol::ExecutorMessage;

// Keeps what it is handed, as text, in the order it came.
class Recording final : public worker::SideChannel {
 public:
  void forward_progress(const std::string& job_id, std::int32_t progress) override {
    calls.push_back("progress " + job_id + " " + std::to_string(progress));
  }
  void forward_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                        const std::string& message, std::optional<std::string> extra) override {
    // Brackets keep an empty extra text, written "[]", apart from an absent one, written "none".
    calls.push_back("log " + job_id + " " + task_name + " " + level + " " + message + " " +
                    (extra ? "[" + *extra + "]" : "none"));
  }
  std::vector<std::string> disabled_middleware_for(const std::string&) override { return {}; }

  std::vector<std::string> calls;
};

protocol::ExecutorFrame task_log(std::optional<std::uint64_t> extra_len, std::vector<std::uint8_t> payload) {
  return {Message::TaskLog{"j1", "report", "INFO", "halfway", extra_len}, std::move(payload)};
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(PreforkSideFrames, ProgressAndTaskLogsReachTheChannelInstalledAtTheTimeAndOthersComeBack) {
  worker::SideChannelSlot slot;
  // None installed yet: consumed, and nothing else happens.
  EXPECT_FALSE(route_child_side_frame(slot, {Message::Progress{"j1", 10}, {}}).has_value());

  auto first = std::make_shared<Recording>();
  slot.set(first);
  // 250 and, further down, -5 arrive as sent: progress is not clamped to a percentage on its way
  // through.
  EXPECT_FALSE(route_child_side_frame(slot, {Message::Progress{"j1", 250}, {}}).has_value());
  auto second = std::make_shared<Recording>();
  slot.set(second);
  EXPECT_FALSE(route_child_side_frame(slot, {Message::Progress{"j1", -5}, {}}).has_value());
  // Each recording holds one call only, so replacing the channel neither replays the earlier frame
  // to the new one nor keeps feeding the old one.
  EXPECT_EQ(first->calls, (std::vector<std::string>{"progress j1 250"}));
  EXPECT_EQ(second->calls, (std::vector<std::string>{"progress j1 -5"}));

  // Outcomes, hellos and heartbeats are the reader's, payload and all.
  const protocol::ExecutorFrame success{Message::Success{"j1", 3, "report", 7}, bytes("abc")};
  const protocol::ExecutorFrame heartbeat{Message::Heartbeat{1}, {}};
  for (const protocol::ExecutorFrame& frame : {success, heartbeat}) {
    std::optional<protocol::ExecutorFrame> back = route_child_side_frame(slot, frame);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, frame);
  }
  // Still the one progress call from before: a frame that comes back has not been forwarded as
  // well.
  EXPECT_EQ(second->calls.size(), 1u);
}

TEST(PreforkSideFrames, ATaskLogsExtraTextIsItsPayloadWithInvalidUtf8Replaced) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> extra_len;
    std::string payload;
    std::string forwarded;
  };
  // Both texts are 9 bytes long, matching their extra_len. In the invalid one, 80 gives one
  // replacement and the cut-short e2 82 gives one for both bytes, while ed a0 80 gives three,
  // since a0 may not follow ed and each byte then fails alone. The literals are split before "b"
  // and "c" because a hex escape would otherwise take those letters in as further digits.
  const std::vector<Case> cases = {
      {"no extra_len", std::nullopt, "", "log j1 report INFO halfway none"},
      {"extra_len 0", 0, "", "log j1 report INFO halfway []"},
      {"valid text", 9, "caf\xc3\xa9 \xe2\x82\xac", "log j1 report INFO halfway [caf\xc3\xa9 \xe2\x82\xac]"},
      // A stray continuation byte, a lead byte cut short by the next
      // character, and a surrogate's encoding: one U+FFFD per maximal
      // invalid part.
      {"invalid bytes", 9, "a\x80" "b\xe2\x82" "c\xed\xa0\x80",
       "log j1 report INFO halfway [a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd]"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    worker::SideChannelSlot slot;
    auto channel = std::make_shared<Recording>();
    slot.set(channel);
    EXPECT_FALSE(route_child_side_frame(slot, task_log(test.extra_len, bytes(test.payload))).has_value());
    EXPECT_EQ(channel->calls, (std::vector<std::string>{test.forwarded}));
  }
}

}  // namespace
}  // namespace drovek::python::prefork
