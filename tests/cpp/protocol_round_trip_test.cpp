/*
 * Random frames of both message families are written to in-memory streams and must read back
 * equal. A seeded generator builds each frame together with its payload, and where a header
 * carries a length, that length comes from the same payload. The test keeps the frames in vectors,
 * writes them to one string per direction, then reads the strings back in the same order and
 * compares. Scheduler frames are read by both the strict and the lenient reader, executor frames
 * by one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/protocol/frame.hpp"
#include "core/protocol/memory_stream.hpp"

namespace drovek::protocol {
namespace {

using SMsg = SchedulerMessage;
using EMsg = ExecutorMessage;

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Two of the four equally likely cases give an extreme, so about half of the values are min() or
  // max(); for an unsigned type min() is 0.
  template <class Int>
  Int integer() {
    // Mostly the edges, where encodings break, else anywhere in range.
    switch (pick(4)) {
      case 0: return std::numeric_limits<Int>::min();
      case 1: return std::numeric_limits<Int>::max();
      case 2: return static_cast<Int>(pick(3));
      default: return std::uniform_int_distribution<Int>()(rng_);
    }
  }

  bool boolean() { return pick(2) == 1; }

  // Valid UTF-8 over all of Unicode, heavy on what JSON must escape.
  std::string text() {
    std::string out;
    const std::size_t length = pick(12);
    for (std::size_t i = 0; i < length; ++i) {
      // The array has no terminator, so sizeof gives exactly its 11 elements. The '\0' among them
      // lands in the text as a character, because += appends a single char here.
      static constexpr char kSpecial[] = {'"', '\\', '/', '\n', '\r', '\t', '\b', '\f', '\0', '\x1f', '\x7f'};
      switch (pick(5)) {
        case 0: out += kSpecial[pick(sizeof kSpecial)]; break;
        case 1: append_utf8(out, static_cast<char32_t>(0x80 + pick(0x7ff - 0x80 + 1))); break;
        case 2: {
          auto cp = static_cast<char32_t>(0x800 + pick(0xffff - 0x800 + 1));
          // 0xd800 to 0xdfff are surrogates, which UTF-8 cannot carry; a draw such as 0xd900
          // becomes U+FFFD, so the text stays valid.
          if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
          append_utf8(out, cp);
          break;
        }
        case 3: append_utf8(out, static_cast<char32_t>(0x10000 + pick(0x10ffff - 0x10000 + 1))); break;
        default: out += static_cast<char>(0x20 + pick(0x5f)); break;
      }
    }
    return out;
  }

  std::optional<std::string> optional_text() { return boolean() ? std::optional(text()) : std::nullopt; }

  std::vector<std::string> texts() {
    std::vector<std::string> out(pick(4));
    for (auto& t : out) t = text();
    return out;
  }

  std::vector<std::uint8_t> payload() {
    // About one draw in three may reach 39,999 bytes, well above the largest chunk size the test
    // picks. Both ranges include an empty payload.
    std::vector<std::uint8_t> out(pick(3) == 0 ? pick(40000) : pick(40));
    for (auto& b : out) b = static_cast<std::uint8_t>(pick(256));
    return out;
  }

  SchedulerFrame scheduler_frame() {
    switch (pick(4)) {
      case 0: return {SMsg::HelloAck{text(), integer<std::uint32_t>(), texts()}, {}};
      case 1: {
        // The local hides the member function, hence this->. Its size has to go into the job
        // before the bytes are moved into the frame.
        auto payload = this->payload();
        SMsg::Job job{text(), text(), payload.size(), integer<std::int32_t>(), integer<std::int32_t>(), text(),
                      integer<std::int64_t>(), optional_text(), texts(), optional_text()};
        return {std::move(job), std::move(payload)};
      }
      case 2: return {SMsg::Cancel{text()}, {}};
      default: return {SMsg::Shutdown{}, {}};
    }
  }

  ExecutorFrame executor_frame() {
    switch (pick(7)) {
      case 0:
        return {EMsg::Hello{text(), text(), text(), texts(), integer<std::uint32_t>(), integer<std::uint32_t>(),
                            optional_text()},
                {}};
      case 1: return {EMsg::Heartbeat{integer<std::uint32_t>()}, {}};
      case 2: return {EMsg::Progress{text(), integer<std::int32_t>()}, {}};
      case 3: {
        // extra has to stay alive through the call below, since the span only views its bytes.
        auto extra = boolean() ? std::optional(payload()) : std::nullopt;
        auto [message, bytes] = build_task_log_message(
            text(), text(), text(), text(),
            extra ? std::optional<std::span<const std::uint8_t>>(*extra) : std::nullopt);
        return {std::move(message), std::move(bytes)};
      }
      case 4: {
        auto result = boolean() ? std::optional(payload()) : std::nullopt;
        // result_len is set only when there is a result. A present but empty result gives 0 and an
        // absent one leaves null; neither frame carries bytes, so the header alone tells them
        // apart.
        EMsg::Success success{text(), std::nullopt, text(), integer<std::int64_t>()};
        if (result) success.result_len = result->size();
        return {std::move(success), result.value_or(std::vector<std::uint8_t>{})};
      }
      case 5:
        return {EMsg::Failure{text(), text(), integer<std::int32_t>(), integer<std::int32_t>(), text(),
                              integer<std::int64_t>(), boolean(), boolean()},
                {}};
      default: return {EMsg::Cancelled{text(), text(), integer<std::int64_t>()}, {}};
    }
  }

  // Uniform over 0 to bound - 1. bound has to be at least 1, because at 0 the subtraction wraps to
  // the largest size_t.
  std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng_); }

 private:
  // Takes code points from 0x80 up, as text() appends ASCII directly. The branches write the lead
  // byte and any middle ones, and the shared last line adds the final six bits: 0xe9 gives 0xc0 |
  // 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    }
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }

  std::mt19937_64 rng_;
};

TEST(ProtocolRoundTripTest, RandomFramesOfBothFamiliesReadBackUnchanged) {
  const std::uint64_t seed = std::random_device{}();
  // The seed differs from run to run, so a failure has to print it for the same frames to be
  // generated again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator gen(seed);
  for (int round = 0; round < 20; ++round) {
    std::vector<SchedulerFrame> to_executor;
    std::vector<ExecutorFrame> to_scheduler;
    std::string scheduler_stream;
    std::string executor_stream;
    auto scheduler_writer = memory_writer(scheduler_stream);
    auto executor_writer = memory_writer(executor_stream);
    for (std::size_t n = gen.pick(30); n > 0; --n) {
      const auto& frame = to_executor.emplace_back(gen.scheduler_frame());
      ASSERT_TRUE(write_scheduler_frame(scheduler_writer, frame.message, frame.payload).ok());
    }
    for (std::size_t n = gen.pick(30); n > 0; --n) {
      const auto& frame = to_scheduler.emplace_back(gen.executor_frame());
      ASSERT_TRUE(write_executor_frame(executor_writer, frame.message, frame.payload).ok());
    }

    // Every read path, over streams that hand out bytes in odd amounts.
    auto strict = memory_reader(scheduler_stream, 1 + gen.pick(9000));
    auto lenient = memory_reader(scheduler_stream, 1 + gen.pick(50));
    for (const auto& frame : to_executor) {
      auto read = read_scheduler_frame(strict);
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      EXPECT_EQ(*read, frame) << encode_scheduler_message(frame.message);
      auto incoming = read_scheduler_frame_lenient(lenient);
      ASSERT_TRUE(incoming.ok()) << incoming.error().to_string();
      EXPECT_EQ(*incoming, IncomingFrame(frame));
    }
    // After the last frame the reader must report a closed peer, which shows that the reads used
    // up what the writes produced.
    EXPECT_EQ(read_scheduler_frame(strict).error().kind(), ProtocolErrorKind::PeerClosed);

    auto executor_reader = memory_reader(executor_stream, 1 + gen.pick(9000));
    for (const auto& frame : to_scheduler) {
      auto read = read_executor_frame(executor_reader);
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      EXPECT_EQ(*read, frame) << encode_executor_message(frame.message);
    }
    EXPECT_EQ(read_executor_frame(executor_reader).error().kind(), ProtocolErrorKind::PeerClosed);
  }
}

}  // namespace
}  // namespace drovek::protocol
