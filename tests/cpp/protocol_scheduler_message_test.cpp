/*
 * Fixes the JSON header format of scheduler messages from both sides. Tables of cases drive the
 * tests: one encodes messages and decodes the result again, one decodes the looser spellings a
 * peer may send, and two check what is refused. The encoder has one exact output, while the
 * decoder accepts members in another order, omitted optional members and an array form. Error
 * texts are compared word for word in most refusals, so rewording a message in the decoder breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/protocol/scheduler_message.hpp"

namespace drovek::protocol {
namespace {

using Msg = SchedulerMessage;

// Gives the error text for a line that should be refused. If the line decodes after all, the
// result is "decoded as ..." with the message encoded again, which matches no expected text and so
// shows up in the failure. The kind is checked with EXPECT because ASSERT macros cannot be used in
// a function that returns a value.
std::string decode_error(std::string_view line) {
  auto decoded = decode_scheduler_message(line);
  if (decoded.ok()) return "decoded as " + encode_scheduler_message(*decoded);
  EXPECT_EQ(decoded.error().kind(), ProtocolErrorKind::MalformedHeader);
  return decoded.error().to_string();
}

Msg::Job full_job() {
  return Msg::Job{"j-1", "send", 5, 1, 3, "default", 30000, "tenant", {"audit", "trace"}, "{\"k\":1}"};
}

// The same job with its optional members unset. Absent members and explicit nulls must both decode
// to this value.
Msg::Job bare_job() { return Msg::Job{"j-1", "send", 5, 1, 3, "default", 30000, std::nullopt, {}, std::nullopt}; }

TEST(ProtocolSchedulerMessageTest, EncodesCompactlyWithTypeFirstAndEveryField) {
  struct Case {
    Msg message;
    std::string header;
  };
  const Case cases[] = {
      {Msg::HelloAck{"prefork", 1, {}},
       R"({"type":"hello_ack","scheduler_id":"prefork","protocol_version":1,"capabilities":[]})"},
      {Msg::HelloAck{"s", 4294967295u, {"side_channel"}},
       R"({"type":"hello_ack","scheduler_id":"s","protocol_version":4294967295,"capabilities":["side_channel"]})"},
      {full_job(),
       R"({"type":"job","id":"j-1","task_name":"send","payload_len":5,"retry_count":1,"max_retries":3,)"
       R"("queue":"default","timeout_ms":30000,"namespace":"tenant","disabled_middleware":["audit","trace"],)"
       R"("metadata":"{\"k\":1}"})"},
      {Msg::Job{"j", "t", 18446744073709551615u, -2147483647 - 1, 2147483647, "q", -9223372036854775807 - 1,
                std::nullopt, {}, std::nullopt},
       R"({"type":"job","id":"j","task_name":"t","payload_len":18446744073709551615,"retry_count":-2147483648,)"
       R"("max_retries":2147483647,"queue":"q","timeout_ms":-9223372036854775808,"namespace":null,)"
       R"("disabled_middleware":[],"metadata":null})"},
      {Msg::Cancel{"a\"b\\c/d\n\r\t\b\f\x01\x1f\x7f é"},
       "{\"type\":\"cancel\",\"job_id\":\"a\\\"b\\\\c/d\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é\"}"},
      {Msg::Shutdown{}, R"({"type":"shutdown"})"},
  };
  for (const Case& c : cases) {
    // The comparison is byte for byte, so member order and the lack of spaces count as part of the
    // format.
    EXPECT_EQ(encode_scheduler_message(c.message), c.header);
    auto back = decode_scheduler_message(c.header);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.message) << c.header;
  }
}

TEST(ProtocolSchedulerMessageTest, DecodesEveryAcceptedForm) {
  // The seven members a job cannot do without, with no braces and no type, so that cases can put
  // other members before or after them.
  const std::string job_fields =
      R"("id":"j-1","task_name":"send","payload_len":5,"retry_count":1,"max_retries":3,"queue":"default",)"
      R"("timeout_ms":30000)";
  struct Case {
    std::string line;
    Msg expected;
  };
  const Case cases[] = {
      // Members in reverse order, "type" last; whitespace and CRLF around.
      {R"(  {"metadata":"{\"k\":1}","disabled_middleware":["audit","trace"],"namespace":"tenant",)"
       R"("timeout_ms":30000,"queue":"default","max_retries":3,"retry_count":1,"payload_len":5,)"
       R"("task_name":"send","id":"j-1","type":"job"})" "\r\n",
       full_job()},
      {"{\"type\":\"job\"," + job_fields + "}\n", bare_job()},
      {"{\"type\":\"job\"," + job_fields + R"(,"namespace":null,"metadata":null})", bare_job()},
      // Members the variant lacks are skipped whatever they hold, repeats included.
      {"{\"type\":\"job\",\"job_id\":[1,{}],\"extra\":null,\"extra\":{\"a\":[]}," + job_fields + "}", bare_job()},
      {R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q",)"
       R"("timeout_ms":-1})",
       Msg::Job{"j", "t", 0, 0, 0, "q", -1, std::nullopt, {}, std::nullopt}},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":2})", Msg::HelloAck{"s", 2, {}}},
      {R"({"type":"cancel","job_id":"x\u00e9\ud83d\ude00"})", Msg::Cancel{"x\xc3\xa9\xf0\x9f\x98\x80"}},
      {R"({"type":"shutdown","job_id":5,"now":true,"x":{"y":[1,2]}})", Msg::Shutdown{}},
      // Array form: fields by position, defaults only at the end.
      {R"(["cancel","j-9"])", Msg::Cancel{"j-9"}},
      {R"(["shutdown"])", Msg::Shutdown{}},
      {R"(["hello_ack","s",1])", Msg::HelloAck{"s", 1, {}}},
      {R"(["job","j-1","send",5,1,3,"default",30000,"tenant",["audit","trace"]])",
       Msg::Job{"j-1", "send", 5, 1, 3, "default", 30000, "tenant", {"audit", "trace"}, std::nullopt}},
      {R"(["job","j-1","send",5,1,3,"default",30000,null])", bare_job()},
  };
  for (const Case& c : cases) {
    auto decoded = decode_scheduler_message(c.line);
    ASSERT_TRUE(decoded.ok()) << c.line << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.expected) << c.line;
  }
}

TEST(ProtocolSchedulerMessageTest, RejectsFaultyHeadersWithTheFamilyTexts) {
  // Left open and without timeout_ms, so that a case can add that member, with or without a faulty
  // one after it, and close the object. Closing it at once gives the missing field error.
  const std::string job_head = R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":0,)"
                               R"("max_retries":0,"queue":"q")";
  struct Case {
    std::string line;
    std::string error;
  };
  // A whole number outside the field's range is an invalid value, while another kind of value is
  // an invalid type: for protocol_version, 4294967296 is the first and 1.0 the second. A bad value
  // is reported ahead of missing fields, as the jobs holding little more than a bad retry_count
  // show. Array lengths leave out the tag, so ["cancel"] has length 0.
  const Case cases[] = {
      {job_head + "}", "missing field `timeout_ms`"},
      {R"({"type":"job","job_id":"j","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,)"
       R"("queue":"q","timeout_ms":1})",
       "missing field `id`"},
      {job_head + R"(,"timeout_ms":1,"disabled_middleware":null})",
       "invalid type: null, expected a sequence"},
      {job_head + R"(,"timeout_ms":1,"disabled_middleware":["a",2]})",
       "invalid type: integer `2`, expected a string"},
      {job_head + R"(,"timeout_ms":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {job_head + R"(,"timeout_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {job_head + R"(,"timeout_ms":1,"namespace":3})", "invalid type: integer `3`, expected a string"},
      {R"({"type":"job","retry_count":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"job","retry_count":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"job","payload_len":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"job","payload_len":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"job","id":null})", "invalid type: null, expected a string"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1,"capabilities":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"hello_ack","scheduler_id":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"type":"cancel","job_id":"a","job_id":"a"})", "duplicate field `job_id`"},
      // The repeated value is never looked at.
      {R"({"type":"cancel","job_id":"a","job_id":{]})", "syntax error"},
      {R"({"type":"cancel","job_id":"a","job_id":[]})", "duplicate field `job_id`"},
      {R"({"job_id":"a","type":"cancel","type":"cancel"})", "duplicate field `type`"},
      {R"({"job_id":"a"})", "missing field `type`"},
      {R"({"type":"Job"})", "unknown variant `Job`, expected one of `hello_ack`, `job`, `cancel`, `shutdown`"},
      {R"({"type":"hello"})", "unknown variant `hello`, expected one of `hello_ack`, `job`, `cancel`, `shutdown`"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":null,"job_id":"a"})", "invalid type: null, expected variant identifier"},
      {R"("cancel")", "invalid type: string \"cancel\", expected internally tagged enum SchedulerMessage"},
      {"7", "invalid type: integer `7`, expected internally tagged enum SchedulerMessage"},
      {"null\n", "invalid type: null, expected internally tagged enum SchedulerMessage"},
      {R"([])", "missing field `type`"},
      {R"([3,"a"])", "invalid type: integer `3`, expected variant identifier"},
      {R"(["cancel"])", "invalid length 0, expected struct variant SchedulerMessage::Cancel with 1 element"},
      {R"(["cancel","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["cancel",5])", "invalid type: integer `5`, expected a string"},
      {R"(["shutdown",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["hello_ack","s"])", "invalid length 1, expected struct variant SchedulerMessage::HelloAck with 3 elements"},
      {R"(["job","j","t",5,1,3,"q",30000])",
       "invalid length 7, expected struct variant SchedulerMessage::Job with 10 elements"},
      {R"(["job","j","t",5,1,3,"q",30000,null,[],null,"x"])", "invalid length 11, expected 10 elements in sequence"},
      {R"({"type":"shutdown"} {})", "trailing characters"},
      {R"({"type":"shutdown"}x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    const std::string text = decode_error(c.line);
    // "syntax error" in the table is a marker, not the whole text: what follows it in the message
    // is left open here. The other cases must match to the last character.
    if (c.error == "syntax error") {
      EXPECT_NE(text.find("malformed frame header: syntax error"), std::string::npos) << c.line << " -> " << text;
    } else {
      EXPECT_EQ(text, "malformed frame header: " + c.error) << c.line;
    }
  }
}

TEST(ProtocolSchedulerMessageTest, RefusesWhatIsNotOneWellFormedJsonValue) {
  // Covers input with no value at all, unclosed objects, a byte that is not UTF-8, and single
  // quotes. The last case is balanced but nested 200 deep, and has to come back as an ordinary
  // error too.
  const std::string cases[] = {"", "\n", "{", R"({"type":"shutdown")", "{\"type\":\"cancel\",\"job_id\":\"\xff\"}",
                               R"({"type":'job'})", std::string(200, '[') + std::string(200, ']')};
  for (const std::string& line : cases) {
    auto decoded = decode_scheduler_message(line);
    ASSERT_FALSE(decoded.ok()) << line;
    EXPECT_EQ(decoded.error().kind(), ProtocolErrorKind::MalformedHeader);
    // rfind with position 0 looks at the start of the text alone, so this is a prefix test. The
    // detail after the prefix must be there, but its wording is left open.
    EXPECT_EQ(decoded.error().to_string().rfind("malformed frame header: ", 0), 0u);
    EXPECT_GT(decoded.error().detail().size(), 0u);
  }
}

}  // namespace
}  // namespace drovek::protocol
