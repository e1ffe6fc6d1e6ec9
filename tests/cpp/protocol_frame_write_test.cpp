/*
 * Checks the writing side of the frame protocol: the exact bytes produced, the refusal of frames
 * that break a limit or declare the wrong length, and the errors raised when the stream underneath
 * stops taking data. Frames at both limits are read back from the same string, which ties the
 * writer to the reader's rules. The last test sends frames through a real pipe between two
 * threads, where the end of the writer must reach the reader as a closed peer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/constants.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/memory_stream.hpp"

namespace drovek::protocol {
namespace {

using SMsg = SchedulerMessage;
using EMsg = ExecutorMessage;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Sets only the declared length. The payload is passed to the writer separately, so a test can
// make the two disagree.
SMsg job_of(std::uint64_t payload_len) {
  return SMsg::Job{"j", "t", payload_len, 0, 0, "q", 0, std::nullopt, {}, std::nullopt};
}

TEST(ProtocolFrameWriteTest, WritesHeaderLineFeedAndPayloadInOneFlush) {
  std::string out;
  auto writer = memory_writer(out);
  // The payload contains a line feed on purpose: its end is found by the declared length, so the
  // byte goes out unescaped.
  ASSERT_TRUE(write_scheduler_frame(writer, job_of(3), bytes("a\nb")).ok());
  ASSERT_TRUE(write_executor_frame(writer, EMsg::Success{"j", std::nullopt, "t", 5}, {}).ok());
  // The output is compared while the writer is still alive, so each write call must have flushed
  // its frame itself.
  EXPECT_EQ(out,
            R"({"type":"job","id":"j","task_name":"t","payload_len":3,"retry_count":0,"max_retries":0,"queue":"q",)"
            R"("timeout_ms":0,"namespace":null,"disabled_middleware":[],"metadata":null})" "\na\nb"
            R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":5})" "\n");
}

TEST(ProtocolFrameWriteTest, RefusesFramesThePeerWouldRejectAndWritesNothing) {
  const std::vector<std::uint8_t> over_limit(MAX_FRAME_PAYLOAD_BYTES + 1, 'x');
  const std::string padding(MAX_FRAME_HEADER_BYTES, 'x');
  struct Case {
    std::string name;
    std::variant<SMsg, EMsg> message;
    std::span<const std::uint8_t> payload;
    std::string error;
  };
  const std::vector<std::uint8_t> nine(9, '9');
  const std::vector<std::uint8_t> five(5, '5');
  // Rows over the payload limit declare exactly what they supply, 67108865 bytes, so the length
  // comparison passes and only the limit can refuse them. The padding alone already fills the
  // 65536 header bytes, and the JSON around it goes past them. The spans refer to the vectors
  // above, which must stay alive while the rows are used.
  const Case cases[] = {
      {"job payload short", job_of(10), nine, "frame declared 10 payload bytes but 9 were supplied"},
      {"cancel with payload", SMsg::Cancel{"c"}, five, "frame declared 0 payload bytes but 5 were supplied"},
      {"heartbeat with payload", EMsg::Heartbeat{1}, nine, "frame declared 0 payload bytes but 9 were supplied"},
      {"task_log without extra_len", EMsg::TaskLog{"j", "t", "l", "m", std::nullopt}, five,
       "frame declared 0 payload bytes but 5 were supplied"},
      {"success with absent result", EMsg::Success{"j", std::nullopt, "t", 0}, five,
       "frame declared 0 payload bytes but 5 were supplied"},
      {"payload over the limit", job_of(MAX_FRAME_PAYLOAD_BYTES + 1), over_limit,
       "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
      {"result over the limit", EMsg::Success{"j", MAX_FRAME_PAYLOAD_BYTES + 1, "t", 0}, over_limit,
       "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
      {"header over the limit", SMsg::Cancel{padding}, {}, "frame header exceeds 65536 bytes"},
      {"hello over the limit", EMsg::Hello{"e", "s", "v", {padding}, 1, 1, std::nullopt}, {},
       "frame header exceeds 65536 bytes"},
  };
  for (const Case& c : cases) {
    std::string out;
    auto writer = memory_writer(out);
    auto status = std::holds_alternative<SMsg>(c.message)
                      ? write_scheduler_frame(writer, std::get<SMsg>(c.message), c.payload)
                      : write_executor_frame(writer, std::get<EMsg>(c.message), c.payload);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().to_string(), c.error) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(ProtocolFrameWriteTest, FramesAtBothLimitsAreWrittenAndReadBack) {
  // A cancel header of exactly MAX_FRAME_HEADER_BYTES with its line feed.
  const std::size_t overhead = std::string(R"({"type":"cancel","job_id":""})").size() + 1;
  // The overhead is 29 characters of JSON plus the line feed, so the id gets 65536 - 30 = 65506
  // characters.
  const SMsg longest = SMsg::Cancel{std::string(MAX_FRAME_HEADER_BYTES - overhead, 'x')};
  const std::vector<std::uint8_t> largest(MAX_FRAME_PAYLOAD_BYTES, 'p');
  std::string out;
  auto writer = memory_writer(out);
  ASSERT_TRUE(write_scheduler_frame(writer, longest, {}).ok());
  EXPECT_EQ(out.size(), MAX_FRAME_HEADER_BYTES);
  ASSERT_TRUE(write_scheduler_frame(writer, job_of(largest.size()), largest).ok());

  auto reader = memory_reader(out);
  auto first = read_scheduler_frame(reader);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->message, longest);
  auto second = read_scheduler_frame(reader);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(second->payload, largest);
}

// Takes `accept` bytes in all, then refuses: with nothing (0) or an error.
class StingySink final : public ByteSink {
 public:
  // Keeps a reference to the caller's string, which must outlive the sink and start out empty,
  // because its size serves as the count of bytes taken so far.
  StingySink(std::size_t accept, bool fail, std::string& out) : accept_(accept), fail_(fail), out_(out) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    // The subtraction cannot wrap, since no more than the remaining allowance is ever appended.
    // With accept 10, a first write of 50 bytes takes 10 and the next one gets n = 0.
    const std::size_t n = std::min(data.size(), accept_ - out_.size());
    if (n == 0 && fail_) return IoError::from_errno(EPIPE);
    out_.append(reinterpret_cast<const char*>(data.data()), n);
    return n;
  }

 private:
  std::size_t accept_;
  bool fail_;
  std::string& out_;
};

TEST(ProtocolFrameWriteTest, StreamFailuresAreIoErrors) {
  // Three times the stream buffer, so the payload cannot simply wait in the buffer until the
  // flush.
  const std::vector<std::uint8_t> big(3 * FRAME_STREAM_BUFFER_BYTES, 'b');
  // Taken from IoError itself, so the row does not depend on the platform's wording.
  const std::string broken_pipe = IoError::from_errno(EPIPE).text;
  struct Case {
    std::string name;
    std::size_t accept;
    bool fail;
    std::span<const std::uint8_t> payload;
    std::string error;
    std::size_t written;
  };
  // The literal spells out the 24576 of the big payload, and the leading 1 counts the line feed.
  // If the buffer constant changes the number of digits in that length, the literal has to follow.
  const std::size_t header_bytes = 1 + std::string(R"({"type":"job","id":"j","task_name":"t","payload_len":24576,)"
                                                   R"("retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0,)"
                                                   R"("namespace":null,"disabled_middleware":[],"metadata":null})")
                                           .size();
  // The first two rows differ in where the sink stops. A header without payload fits the buffer,
  // so the refusal only appears at the flush, whereas the big payload meets it while being
  // written, after the header and 100 bytes have gone out.
  const Case cases[] = {
      {"nothing taken at the flush", 0, false, {}, "protocol I/O error: failed to write the buffered data", 0},
      {"nothing taken mid-payload", header_bytes + 100, false, big, "protocol I/O error: failed to write whole buffer",
       header_bytes + 100},
      {"stream error", 10, true, {}, "protocol I/O error: " + broken_pipe, 10},
  };
  for (const Case& c : cases) {
    std::string out;
    // Declared after the string, the writer is destroyed first, so the sink it owns never refers
    // to a dead string.
    BufferedWriter writer(std::make_unique<StingySink>(c.accept, c.fail, out));
    auto status = write_scheduler_frame(writer, job_of(c.payload.size()), c.payload);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().kind(), ProtocolErrorKind::Io) << c.name;
    EXPECT_EQ(status.error().to_string(), c.error) << c.name;
    // Bytes the sink took before the failure stay there; a failed write is not undone.
    EXPECT_EQ(out.size(), c.written) << c.name;
  }
}

// How the prefork pool uses a child's pipes: one thread writes frames while
// another reads them, with payloads larger than the pipe holds.
TEST(ProtocolFrameWriteTest, FramesCrossAPipeBetweenThreads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto reader = fd_reader(fds[0], FdOwnership::Owned);
  // Payloads grow by 7919 bytes, from 0 to 308841. On Linux, where a pipe holds 64 KiB by default,
  // frames from i = 9 (71271 bytes) on cannot fit, so the writer has to wait for the reader.
  constexpr int kFrames = 40;
  // The descriptor is copied into the lambda and owned by the writer created there, so leaving the
  // lambda closes the write end.
  std::thread writer_thread([fd = fds[1]] {
    auto writer = fd_writer(fd, FdOwnership::Owned);
    for (int i = 0; i < kFrames; ++i) {
      // Filling each payload with its own index makes bytes that slip from one frame into another
      // visible.
      const std::vector<std::uint8_t> payload(static_cast<std::size_t>(i) * 7919, static_cast<std::uint8_t>(i));
      const EMsg message = EMsg::Success{std::to_string(i), payload.size(), "t", i};
      // Returning also closes the pipe, so the reader gets an error instead of waiting for frames
      // that will not come.
      if (!write_executor_frame(writer, message, payload).ok()) return;
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    auto frame = read_executor_frame(reader);
    ASSERT_TRUE(frame.ok()) << i << ": " << frame.error().to_string();
    const auto expected_size = static_cast<std::uint64_t>(i) * 7919;
    EXPECT_EQ(frame->message, EMsg(EMsg::Success{std::to_string(i), expected_size, "t", i}));
    EXPECT_EQ(frame->payload, std::vector<std::uint8_t>(expected_size, static_cast<std::uint8_t>(i)));
  }
  writer_thread.join();
  // The writer's end closed with it: the next read sees the peer gone.
  EXPECT_EQ(read_executor_frame(reader).error().kind(), ProtocolErrorKind::PeerClosed);
}

}  // namespace
}  // namespace drovek::protocol
