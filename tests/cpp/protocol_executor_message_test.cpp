/*
 * Pins the JSON header format of executor messages in both directions. Encoding is compared with
 * exact text and then decoded again, while separate tables hold the looser forms that only the
 * decoder takes and the exact error for each faulty header. A last test covers the helper that
 * builds a task log header together with its payload. The tables share no state, so a row can be
 * added to one without touching the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/executor_message.hpp"

namespace drovek::protocol {
namespace {

using Msg = ExecutorMessage;

TEST(ProtocolExecutorMessageTest, EncodesCompactlyInWireOrder) {
  struct Case {
    Msg message;
    std::string header;
  };
  // Absent optionals are not written alike: a Hello without a token leaves the key out, while an
  // absent extra_len or result_len is written as null. A length of 0 stays 0 and so remains
  // distinct from null. Line feeds, tabs and quotes inside strings come out escaped, which keeps
  // the header on one line, as a line feed ends it on the stream.
  const Case cases[] = {
      {Msg::Hello{"ex-1", "drovek-py", "0.3.0", {"a", "b"}, 4, 1, std::nullopt},
       R"({"type":"hello","executor_id":"ex-1","sdk":"drovek-py","version":"0.3.0","tasks":["a","b"],"slots":4,)"
       R"("protocol_version":1})"},
      {Msg::Hello{"e", "s", "v", {}, 0, 4294967295u, "tok\"en"},
       R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":0,)"
       R"("protocol_version":4294967295,"token":"tok\"en"})"},
      {Msg::Heartbeat{3}, R"({"type":"heartbeat","free_slots":3})"},
      {Msg::Progress{"j", -5}, R"({"type":"progress","job_id":"j","progress":-5})"},
      {Msg::TaskLog{"j", "t", "INFO", "line1\nline2", std::nullopt},
       R"({"type":"task_log","job_id":"j","task_name":"t","level":"INFO","message":"line1\nline2","extra_len":null})"},
      {Msg::TaskLog{"j", "t", "DEBUG", "", 0},
       R"({"type":"task_log","job_id":"j","task_name":"t","level":"DEBUG","message":"","extra_len":0})"},
      {Msg::Success{"j", std::nullopt, "t", 12},
       R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":12})"},
      {Msg::Success{"j", 18446744073709551615u, "t", -1},
       R"({"type":"success","job_id":"j","result_len":18446744073709551615,"task_name":"t","wall_time_ns":-1})"},
      {Msg::Failure{"j", "boom\t1", -1, 2147483647, "t", 9223372036854775807, true, false},
       R"({"type":"failure","job_id":"j","error":"boom\t1","retry_count":-1,"max_retries":2147483647,)"
       R"("task_name":"t","wall_time_ns":9223372036854775807,"should_retry":true,"timed_out":false})"},
      {Msg::Cancelled{"j", "t", 0}, R"({"type":"cancelled","job_id":"j","task_name":"t","wall_time_ns":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_executor_message(c.message), c.header);
    // The encoder adds no line feed, so it is appended here to decode the line as it would stand
    // on a stream. The decoder accepts it with or without one, as the lines of the next test show.
    auto back = decode_executor_message(c.header + "\n");
    // ASSERT leaves the test at the first failure, so the result is dereferenced below only when
    // it holds a message.
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.message) << c.header;
  }
}

TEST(ProtocolExecutorMessageTest, DecodesEveryAcceptedForm) {
  struct Case {
    std::string line;
    Msg expected;
  };
  // In object form the keys may come in any order, even with the type last, unknown keys are
  // skipped whatever they nest, and a missing optional equals null. In array form the type comes
  // first and the fields follow by position. There only the trailing token of a hello may be left
  // out; an absent result_len needs an explicit null to keep its place.
  const Case cases[] = {
      {R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,)"
       R"("token":null})",
       Msg::Hello{"e", "s", "v", {}, 1, 1, std::nullopt}},
      {R"({"wall_time_ns":-7,"task_name":"t","result_len":0,"job_id":"j","type":"success"})",
       Msg::Success{"j", 0, "t", -7}},
      {R"({"type":"success","job_id":"j","task_name":"t","wall_time_ns":1})", Msg::Success{"j", std::nullopt, "t", 1}},
      {R"({"type":"task_log","job_id":"j","task_name":"t","level":"l","message":"m"})",
       Msg::TaskLog{"j", "t", "l", "m", std::nullopt}},
      {R"({"type":"progress","job_id":"j","progress":250,"extra":{"a":[null]},"more":[1,{}],"x":null})",
       Msg::Progress{"j", 250}},
      {R"({"type":"heartbeat","free_slots":4294967295})", Msg::Heartbeat{4294967295u}},
      {R"(["heartbeat",3])", Msg::Heartbeat{3}},
      {R"(["hello","e","s","v",["a"],2,1])", Msg::Hello{"e", "s", "v", {"a"}, 2, 1, std::nullopt}},
      {R"(["hello","e","s","v",["a"],2,1,"t"])", Msg::Hello{"e", "s", "v", {"a"}, 2, 1, "t"}},
      {R"(["success","j",null,"t",5])", Msg::Success{"j", std::nullopt, "t", 5}},
      {R"(["failure","j","e",0,3,"t",5,false,true])", Msg::Failure{"j", "e", 0, 3, "t", 5, false, true}},
  };
  for (const Case& c : cases) {
    auto decoded = decode_executor_message(c.line);
    ASSERT_TRUE(decoded.ok()) << c.line << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.expected) << c.line;
  }
}

TEST(ProtocolExecutorMessageTest, RejectsFaultyHeadersWithTheFamilyTexts) {
  // Left without its closing brace and without the two boolean fields, so that a row can append
  // its own ending.
  const std::string failure_head = R"({"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":0,)"
                                   R"("task_name":"t","wall_time_ns":0)";
  struct Case {
    std::string line;
    std::string error;
  };
  // The rows also fix which error wins. A hello lacking both executor_id and slots reports
  // executor_id, and a token of the wrong type is reported before the missing fields. A whole
  // number outside the range is an invalid value, but 2.0 is an invalid type even though it equals
  // 2. Array lengths count the elements after the type: a hello with 5 is too short, 6 or 7 are
  // accepted, 8 is too long. Dropping the null from a success array moves "t" into the place of
  // result_len, hence the complaint about u64.
  const Case cases[] = {
      {R"({"type":"hello","sdk":"s","version":"v","tasks":[],"protocol_version":1})", "missing field `executor_id`"},
      {failure_head + R"(,"timed_out":false})", "missing field `should_retry`"},
      {failure_head + R"(,"timed_out":false,"should_retry":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"progress","job_id":"j","job_id":"j","progress":1})", "duplicate field `job_id`"},
      {R"({"type":"heartbeat","free_slots":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"heartbeat","free_slots":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"heartbeat","free_slots":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"type":"progress","job_id":"j","progress":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"cancelled","job_id":"j","task_name":"t","wall_time_ns":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"success","job_id":"j","result_len":-3,"task_name":"t","wall_time_ns":0})",
       "invalid value: integer `-3`, expected u64"},
      {R"({"type":"task_log","job_id":"j","task_name":"t","level":"l","message":"m","extra_len":"4"})",
       "invalid type: string \"4\", expected u64"},
      {R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":"a","slots":1,"protocol_version":1})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"hello","token":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"Hello"})",
       "unknown variant `Hello`, expected one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, `failure`, "
       "`cancelled`"},
      {R"({"type":"job"})",
       "unknown variant `job`, expected one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, `failure`, "
       "`cancelled`"},
      {R"({"type":["hello"]})", "invalid type: sequence, expected variant identifier"},
      {R"({"free_slots":1})", "missing field `type`"},
      {R"({"type":"heartbeat","type":"heartbeat","free_slots":1})", "duplicate field `type`"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ExecutorMessage"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ExecutorMessage"},
      {"[]", "missing field `type`"},
      {R"(["heartbeat"])", "invalid length 0, expected struct variant ExecutorMessage::Heartbeat with 1 element"},
      {R"(["heartbeat",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["hello","e","s","v",[],1])", "invalid length 5, expected struct variant ExecutorMessage::Hello with 7 elements"},
      {R"(["hello","e","s","v",[],1,1,null,0])", "invalid length 8, expected 7 elements in sequence"},
      {R"(["progress","j"])", "invalid length 1, expected struct variant ExecutorMessage::Progress with 2 elements"},
      {R"(["task_log","j","t","l","m"])",
       "invalid length 4, expected struct variant ExecutorMessage::TaskLog with 5 elements"},
      {R"(["success","j","t",5])", "invalid type: string \"t\", expected u64"},
      {R"(["success","j",null,"t"])", "invalid length 3, expected struct variant ExecutorMessage::Success with 4 elements"},
      {R"(["failure","j"])", "invalid length 1, expected struct variant ExecutorMessage::Failure with 8 elements"},
      {R"(["cancelled"])", "invalid length 0, expected struct variant ExecutorMessage::Cancelled with 3 elements"},
      {R"({"type":"heartbeat","free_slots":1}])", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_executor_message(c.line);
    ASSERT_FALSE(decoded.ok()) << c.line;
    EXPECT_EQ(decoded.error().to_string(), "malformed frame header: " + c.error) << c.line;
  }
}

TEST(ProtocolExecutorMessageTest, BuildsTaskLogsWithAndWithoutExtraText) {
  // A zero byte and 0xff show that the extra data is carried as raw bytes, neither cut at the zero
  // nor checked as text.
  const std::vector<std::uint8_t> extra = {'{', '}', 0, 0xff};
  struct Case {
    std::optional<std::span<const std::uint8_t>> extra;
    std::optional<std::uint64_t> extra_len;
    std::vector<std::uint8_t> payload;
  };
  // No extra and an empty extra both give an empty payload, but only the second declares a length
  // of 0; the first leaves extra_len absent. The spans point into the vector above, which has to
  // outlive the rows.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {std::span<const std::uint8_t>(), 0, {}},
      {std::span<const std::uint8_t>(extra), 4, extra},
  };
  for (const Case& c : cases) {
    auto [message, payload] = build_task_log_message("j", "t", "WARNING", "m", c.extra);
    EXPECT_EQ(message, Msg(Msg::TaskLog{"j", "t", "WARNING", "m", c.extra_len}));
    EXPECT_EQ(payload, c.payload);
    // An absent extra_len must count as 0 here, because the frame writer refuses a message whose
    // declared length differs from the payload size.
    EXPECT_EQ(message.declared_payload_len(), c.payload.size());
  }
}

}  // namespace
}  // namespace drovek::protocol
