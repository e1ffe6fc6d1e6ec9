/*
 * Checks how frames are read from a byte stream: a JSON header line, then as many payload bytes as
 * the header declares. Most tests build a stream as a string, wrap it in a memory reader and look
 * at both the result and the place where the next read starts, since a reader that takes one byte
 * too many or too few ruins each later frame. The strict reads fail on an unknown type, while the
 * lenient read consumes such a frame whole and reports its type.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/protocol/constants.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/memory_stream.hpp"

namespace drovek::protocol {
namespace {

using SMsg = SchedulerMessage;

// Returns a complete header line that ends in a line feed. The length is only declared, so a
// caller can append fewer or more payload bytes than that to provoke the edge cases. The optional
// job fields are left out, which the decoder accepts.
std::string job_header(std::uint64_t payload_len) {
  return R"({"type":"job","id":"j","task_name":"t","payload_len":)" + std::to_string(payload_len) +
         R"(,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0})" + "\n";
}

// A cancel header line of exactly `size` bytes, its line feed included.
std::string cancel_line_of(std::size_t size) {
  // The fixed parts take 30 bytes, 27 before the id and 3 after it, so 65536 gives an id of 65506
  // characters. A size below 30 would wrap the unsigned subtraction.
  const std::string head = R"({"type":"cancel","job_id":")";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Folds success and failure into one string, so that a single column of the table can expect
// either.
std::string error_text(const ProtocolResult<SchedulerFrame>& result) {
  return result.ok() ? "read a " + std::string(result->message.type_name()) + " frame" : result.error().to_string();
}

// The bytes the reader still holds or can get: where the next read starts.
std::string rest(BufferedReader& reader) {
  std::string out;
  for (;;) {
    auto bytes = reader.fill_buf();
    // A read error ends the loop just as the end of the stream does, and what was collected up to
    // then is returned.
    if (!bytes.ok() || bytes->empty()) return out;
    out.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    reader.consume(bytes->size());
  }
}

TEST(ProtocolFrameReadTest, HeaderLimitsAndEndsOfStream) {
  struct Case {
    std::string name;
    std::string stream;
    std::string result;  // the error text, or which frame was read
    std::size_t left_unread;
  };
  const std::string long_line = cancel_line_of(MAX_FRAME_HEADER_BYTES);
  // The last column shows how far a failed read gets. Without a line feed it stops after exactly
  // 65536 bytes, leaving "\nnext", which is 5 bytes; a line of 65537 bytes leaves just its line
  // feed. An empty line is consumed as a malformed header, so the 20 bytes of the shutdown line
  // behind it are still there. A payload declared too large is refused once its header is
  // consumed, with "abc" untouched.
  const Case cases[] = {
      {"empty stream", "", "peer closed the connection", 0},
      {"ten header bytes", R"({"type":"c)", "protocol I/O error: peer closed mid-header", 0},
      {"longest header", long_line + "after", "read a cancel frame", 5},
      {"no line feed in the limit", std::string(MAX_FRAME_HEADER_BYTES, ' ') + "\nnext",
       "frame header exceeds 65536 bytes", 5},
      {"header one byte too long", cancel_line_of(MAX_FRAME_HEADER_BYTES + 1), "frame header exceeds 65536 bytes", 1},
      {"empty line", "\n{\"type\":\"shutdown\"}\n", "malformed frame header: syntax error", 20},
      {"blank line with CRLF", " \r\n", "malformed frame header: syntax error", 0},
      {"leading blanks and CRLF", "  \t{\"type\":\"shutdown\"}\r\n", "read a shutdown frame", 0},
      {"payload at the limit declared too large", job_header(MAX_FRAME_PAYLOAD_BYTES + 1) + "abc",
       "frame payload of 67108865 bytes exceeds the 67108864 byte limit", 3},
      {"payload cut short", job_header(4) + "abc", "protocol I/O error: failed to fill whole buffer", 0},
      {"payload follows", job_header(3) + "abcdef", "read a job frame", 3},
  };
  // The expectations are the same for each chunk value, because the result must not depend on how
  // the stream is split into reads.
  for (const std::size_t chunk : {0, 1, 7}) {
    for (const Case& c : cases) {
      auto reader = memory_reader(c.stream, chunk);
      auto frame = read_scheduler_frame(reader);
      const std::string text = error_text(frame);
      // Only the start is compared, as a syntax error may carry further detail after the words
      // given in the table. A text shorter than expected still fails.
      EXPECT_EQ(text.substr(0, c.result.size()), c.result) << c.name << ", chunk " << chunk << ": " << text;
      EXPECT_EQ(rest(reader).size(), c.left_unread) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(ProtocolFrameReadTest, ErrorsCarryTheirKindsAndValues) {
  auto closed = memory_reader("");
  EXPECT_EQ(read_executor_frame(closed).error().kind(), ProtocolErrorKind::PeerClosed);

  auto mid_header = memory_reader("{\"type\"");
  // The error is copied into a local, because the result it comes from is a temporary that ends
  // with this statement.
  const auto mid = read_executor_frame(mid_header).error();
  ASSERT_EQ(mid.kind(), ProtocolErrorKind::Io);
  EXPECT_EQ(mid.io_error().kind, IoErrorKind::UnexpectedEof);

  // The stream ends right after the header, so getting this kind instead of an end-of-file error
  // proves that the declared length is checked before any payload is read.
  auto too_large = memory_reader(job_header(MAX_FRAME_PAYLOAD_BYTES + 1));
  const auto large = read_scheduler_frame(too_large).error();
  EXPECT_EQ(large.kind(), ProtocolErrorKind::PayloadTooLarge);
  EXPECT_EQ(large.first(), MAX_FRAME_PAYLOAD_BYTES + 1);

  // Nine bytes are declared and eight follow. An end inside a payload is an I/O error, unlike an
  // end between two frames, which counts as the peer having closed.
  auto cut = memory_reader(R"({"type":"success","job_id":"j","result_len":9,"task_name":"t","wall_time_ns":1})"
                           "\n12345678");
  const auto cut_error = read_executor_frame(cut).error();
  ASSERT_EQ(cut_error.kind(), ProtocolErrorKind::Io);
  EXPECT_EQ(cut_error.io_error().kind, IoErrorKind::UnexpectedEof);
}

// The limit is inclusive. The payload is all 'p' except for a final 'q', so a read that is one
// byte short or shifted shows at the back, and the shutdown behind it decodes only if the payload
// was consumed exactly.
TEST(ProtocolFrameReadTest, ReadsAPayloadOfExactlyTheLimit) {
  std::string stream = job_header(MAX_FRAME_PAYLOAD_BYTES);
  stream.append(MAX_FRAME_PAYLOAD_BYTES - 1, 'p');
  stream += "q{\"type\":\"shutdown\"}\n";
  auto reader = memory_reader(stream);
  auto job = read_scheduler_frame(reader);
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  ASSERT_EQ(job->payload.size(), MAX_FRAME_PAYLOAD_BYTES);
  EXPECT_EQ(job->payload.front(), 'p');
  EXPECT_EQ(job->payload.back(), 'q');
  auto next = read_scheduler_frame(reader);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->message, SMsg(SMsg::Shutdown{}));
}

TEST(ProtocolFrameReadTest, LengthsThatAreNullOrZeroCarryNoPayload) {
  // The frames follow one another without a gap, so a byte wrongly taken as payload after a null
  // or zero length would be missing from the next header.
  const std::string stream =
      R"({"type":"success","job_id":"a","result_len":null,"task_name":"t","wall_time_ns":1})" "\n"
      R"({"type":"task_log","job_id":"a","task_name":"t","level":"l","message":"m","extra_len":null})" "\n"
      R"({"type":"success","job_id":"b","result_len":0,"task_name":"t","wall_time_ns":1})" "\n"
      R"({"type":"task_log","job_id":"b","task_name":"t","level":"l","message":"m","extra_len":3})" "\nxyz"
      R"({"type":"heartbeat","free_slots":2})" "\n";
  auto reader = memory_reader(stream, 5);
  const std::string expected_payloads[] = {"", "", "", "xyz"};
  for (int i = 0; i < 4; ++i) {
    auto frame = read_executor_frame(reader);
    ASSERT_TRUE(frame.ok()) << i << ": " << frame.error().to_string();
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), expected_payloads[i]);
  }
  auto heartbeat = read_executor_frame(reader);
  ASSERT_TRUE(heartbeat.ok());
  EXPECT_EQ(heartbeat->message, ExecutorMessage(ExecutorMessage::Heartbeat{2}));
  EXPECT_EQ(read_executor_frame(reader).error().kind(), ProtocolErrorKind::PeerClosed);
}

TEST(ProtocolFrameReadTest, ExecutorFramesOfUnknownTypeAreMalformed) {
  // The type job exists, but only among scheduler messages, so the executor side has to treat it
  // as unknown.
  auto reader = memory_reader("{\"type\":\"job\",\"payload_len\":0}\n");
  auto frame = read_executor_frame(reader);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().kind(), ProtocolErrorKind::MalformedHeader);
  // With position 0, rfind looks only at the start of the string, which makes this a prefix test.
  EXPECT_EQ(frame.error().detail().rfind("unknown variant `job`", 0), 0u);
}

TEST(ProtocolFrameReadTest, LenientReadStepsOverUnknownFramesOnly) {
  // Follows the skippable frames and must be read intact by the second call, which proves that the
  // unknown frame was consumed to its last byte.
  const std::string cancel = "{\"type\":\"cancel\",\"job_id\":\"c\"}\n";
  struct Case {
    std::string name;
    std::string stream;
    std::string skipped_type;  // empty: the read must fail with `error`
    std::string error;
  };
  // An unknown frame can be stepped over only if its extent is clear: one of the three length
  // names, the second element of a two-element array, or no length at all, which means no payload.
  // Two length names, a negative length or a third array element leave it unclear, and the unknown
  // variant error stands. Type names are case-sensitive, so Job is unknown, while a known type
  // with a faulty body stays an error. The payload limit holds for skipped frames too.
  const Case cases[] = {
      {"payload_len", R"({"type":"rebalance","payload_len":5})" "\n12345" + cancel, "rebalance", ""},
      {"result_len", R"({"result_len":5,"type":"rebalance"})" "\n12345" + cancel, "rebalance", ""},
      {"extra_len", R"({"type":"rebalance","extra_len":5,"x":[{}]})" "\n12345" + cancel, "rebalance", ""},
      {"null length", R"({"type":"rebalance","payload_len":null})" "\n" + cancel, "rebalance", ""},
      {"no length", R"({"type":"rebalance"})" "\n" + cancel, "rebalance", ""},
      {"array form", R"(["rebalance",2])" "\nab" + cancel, "rebalance", ""},
      {"other letter case", R"({"type":"Job","payload_len":1})" "\n#" + cancel, "Job", ""},
      {"known type, faulty body", R"({"type":"job","id":"j","payload_len":5})" "\n12345",
       "", "malformed frame header: missing field `task_name`"},
      {"known type, array form", R"(["cancel"])" "\n",
       "", "malformed frame header: invalid length 0, expected struct variant SchedulerMessage::Cancel with 1 element"},
      {"no type", R"({"payload_len":5})" "\n12345", "", "malformed frame header: missing field `type`"},
      {"negative length", R"({"type":"rebalance","payload_len":-1})" "\n",
       "", "malformed frame header: unknown variant `rebalance`, expected one of `hello_ack`, `job`, `cancel`, "
           "`shutdown`"},
      {"two length names", R"({"type":"rebalance","payload_len":1,"extra_len":1})" "\n1",
       "", "malformed frame header: unknown variant `rebalance`, expected one of `hello_ack`, `job`, `cancel`, "
           "`shutdown`"},
      {"three-element array", R"(["rebalance",1,2])" "\n1", "",
       "malformed frame header: unknown variant `rebalance`, expected one of `hello_ack`, `job`, `cancel`, "
       "`shutdown`"},
      {"too large", R"({"type":"rebalance","payload_len":67108865})" "\n",
       "", "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
      {"cut short", R"({"type":"rebalance","payload_len":6})" "\n12345",
       "", "protocol I/O error: failed to fill whole buffer"},
      {"not JSON", "{\"type\":\"rebalance\"\n", "", "malformed frame header: syntax error"},
  };
  for (const std::size_t chunk : {0, 3}) {
    for (const Case& c : cases) {
      auto reader = memory_reader(c.stream, chunk);
      auto first = read_scheduler_frame_lenient(reader);
      if (c.skipped_type.empty()) {
        ASSERT_FALSE(first.ok()) << c.name;
        EXPECT_EQ(first.error().to_string().substr(0, c.error.size()), c.error) << c.name;
        // After a failure the position in the stream is not part of the expectation, so no second
        // frame is read.
        continue;
      }
      ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().to_string();
      EXPECT_EQ(*first, IncomingFrame(UnknownFrame{c.skipped_type})) << c.name;
      auto second = read_scheduler_frame_lenient(reader);
      ASSERT_TRUE(second.ok()) << c.name << ": " << second.error().to_string();
      EXPECT_EQ(*second, IncomingFrame(SchedulerFrame{SMsg::Cancel{"c"}, {}})) << c.name;
    }
  }
}

TEST(ProtocolFrameReadTest, LenientReadReturnsKnownFramesWithTheirPayload) {
  // No bytes follow the shutdown line, so a reader that honoured its payload_len of 4 would fail
  // at the end of the stream.
  auto reader = memory_reader(job_header(3) + "abc" + "{\"type\":\"shutdown\",\"payload_len\":4}\n");
  auto job = read_scheduler_frame_lenient(reader);
  ASSERT_TRUE(job.ok());
  const auto* frame = std::get_if<SchedulerFrame>(&*job);
  // get_if yields null if the variant holds an UnknownFrame, so this has to come before the
  // payload is used.
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->payload, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // A shutdown has no length field: whatever it says, no payload follows.
  auto shutdown = read_scheduler_frame_lenient(reader);
  ASSERT_TRUE(shutdown.ok());
  EXPECT_EQ(*shutdown, IncomingFrame(SchedulerFrame{SMsg::Shutdown{}, {}}));
  EXPECT_EQ(read_scheduler_frame_lenient(reader).error().kind(), ProtocolErrorKind::PeerClosed);
}

}  // namespace
}  // namespace drovek::protocol
