/*
 * Fixes the JSON form of a job: the compact object that job_to_json writes and the wider range of
 * documents that job_from_json accepts. Two builders supply the jobs, one with the optional fields
 * unset and one that fills them with edge values. The refusal cases start from a good document and
 * spoil one spot, so each expected message comes from a single known fault, and they depend on the
 * writer's exact text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/job_json.hpp"

namespace drovek {
namespace {

// The status is left at its default, Pending, which the array form and the bad status case below
// rely on. The payload has both ends of the byte range, 0 and 255.
Job sample_job() {
  Job job;
  job.id = "0190a6e2-7b1c-7d3e-8f00-000000000001";
  job.queue = "default";
  job.task_name = "tasks.add";
  job.payload = {0, 1, 255};
  job.priority = -3;
  job.created_at = 1'700'000'000'000;
  job.scheduled_at = 1'700'000'000'500;
  job.max_retries = 3;
  job.timeout_ms = 300000;
  return job;
}

Job with_all_optionals(Job job) {
  job.started_at = 1;
  job.completed_at = 9'223'372'036'854'775'807;
  // Present but empty, which must be written as [] and not as null, or the result would come back
  // unset.
  job.result = Bytes{};
  job.error = "boom";
  job.unique_key = "u";
  job.progress = 100;
  job.metadata = R"({"a":[1,2],"b":"x\"y"})";
  job.notes = R"({"topic":"t","subscription":"s"})";
  job.cancel_requested = true;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit integer, and
  // the minus sign is applied only after the literal has been given a type.
  job.expires_at = -9'223'372'036'854'775'807 - 1;
  // Zero is a value here, distinct from null, so a writer that tested the number instead of its
  // presence would lose it.
  job.result_ttl_ms = 0;
  job.namespace_ = "ns";
  job.has_deps = true;
  job.debounce_key = "d";
  return job;
}

TEST(CoreJobJsonTest, WritesTheCompactDocument) {
  Job job = sample_job();
  job.status = JobStatus::Running;
  EXPECT_EQ(job_to_json(job),
            R"({"id":"0190a6e2-7b1c-7d3e-8f00-000000000001","queue":"default","task_name":"tasks.add",)"
            R"("payload":[0,1,255],"status":"Running","priority":-3,"created_at":1700000000000,)"
            R"("scheduled_at":1700000000500,"started_at":null,"completed_at":null,"retry_count":0,)"
            R"("max_retries":3,"result":null,"error":null,"timeout_ms":300000,"unique_key":null,)"
            R"("progress":null,"metadata":null,"notes":null,"cancel_requested":false,"expires_at":null,)"
            R"("result_ttl_ms":null,"namespace":null,"has_deps":false,"debounce_key":null})");
}

TEST(CoreJobJsonTest, RoundTripsEveryStatusAndOptionalCombination) {
  std::vector<Job> jobs;
  // The numbers 0 to 5 cover the six statuses. With and without the optional fields that makes 12
  // jobs, and the two special ones below bring it to 14.
  for (int status = 0; status < 6; ++status) {
    Job bare = sample_job();
    bare.status = static_cast<JobStatus>(status);
    jobs.push_back(bare);
    jobs.push_back(with_all_optionals(bare));
  }
  Job empty_payload = sample_job();
  empty_payload.payload.clear();
  jobs.push_back(empty_payload);
  Job control = with_all_optionals(sample_job());
  // The NUL is appended as a char because a std::string made from a literal ends at the first NUL,
  // which would drop the rest of the text.
  control.error = std::string("tab\tnl\ncr\rbs\bff\fnul") + '\0' + "\x1f\x7f/\\\"end";
  control.task_name = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  jobs.push_back(control);

  for (const Job& job : jobs) {
    const std::string text = job_to_json(job);
    auto back = job_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string() << "\n" << text;
    EXPECT_EQ(*back, job) << text;
  }
}

TEST(CoreJobJsonTest, EscapesControlCharactersAndRepairsInvalidUtf8) {
  Job job = sample_job();
  job.error = std::string("a\x01\x1f\t") + '\0' + "\x7f/";
  // The cut sequence e2 82 is a proper start of a three-byte character, so it becomes one
  // replacement. In the surrogate ed a0 80, a0 cannot follow ed, so its three bytes are replaced
  // one by one.
  job.metadata = "bad \xff lead, cut \xe2\x82 end, surrogate \xed\xa0\x80";
  const std::string text = job_to_json(job);
  EXPECT_NE(text.find(R"("error":"a\u0001\u001f\t\u0000)" "\x7f" R"(/")"), std::string::npos) << text;

  auto back = job_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // One U+FFFD per maximal invalid sequence.
  EXPECT_EQ(*back->metadata,
            "bad \xef\xbf\xbd lead, cut \xef\xbf\xbd end, surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(CoreJobJsonTest, ReadsOtherAcceptedForms) {
  // Members in any order, unknown members (even nested) skipped, status as a
  // unit-variant object, optional members missing, has_deps missing.
  const std::string text =
      R"( {"status":{"Running":null},"extra":[{"x":[1,{"y":null}]}],"cancel_requested":true,)"
      R"("timeout_ms":5,"max_retries":1,"retry_count":0,"scheduled_at":2,"created_at":1,)"
      R"("priority":2147483647,"payload":[],"task_name":"t","queue":"q","id":"i"}  )" "\n";
  auto job = job_from_json(text);
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  EXPECT_EQ(job->status, JobStatus::Running);
  EXPECT_EQ(job->priority, 2147483647);
  EXPECT_TRUE(job->payload.empty());
  EXPECT_FALSE(job->has_deps);
  EXPECT_FALSE(job->namespace_.has_value());
  EXPECT_FALSE(job->debounce_key.has_value());
  EXPECT_TRUE(job->cancel_requested);

  // The array form: the 25 values in field order.
  Job full = with_all_optionals(sample_job());
  // The result in thirteenth place is [], not null, and expires_at holds the lowest 64-bit value,
  // so the positional form is held to the same edge values as the object form.
  const std::string array =
      R"(["0190a6e2-7b1c-7d3e-8f00-000000000001","default","tasks.add",[0,1,255],"Pending",-3,)"
      R"(1700000000000,1700000000500,1,9223372036854775807,0,3,[],"boom",300000,"u",100,)"
      R"("{\"a\":[1,2],\"b\":\"x\\\"y\"}","{\"topic\":\"t\",\"subscription\":\"s\"}",true,)"
      R"(-9223372036854775808,0,"ns",true,"d"])";
  auto from_array = job_from_json(array);
  ASSERT_TRUE(from_array.ok()) << from_array.error().to_string();
  EXPECT_EQ(*from_array, full);
}

// Changes the first match only. A missing `from` is recorded as a failure and the text returned
// unchanged, since the refusal cases would otherwise test an unspoiled document. EXPECT is used
// because ASSERT cannot return from a function with a result.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(CoreJobJsonTest, RefusesBadDocumentsWithReaderMessages) {
  const std::string good = job_to_json(sample_job());
  // Holds 25 values but no closing bracket, so that a case can end it with "]" to be accepted or
  // with ",null]" to be one value too long.
  const std::string array25 =
      R"(["i","q","t",[],"Pending",0,1,2,null,null,0,3,null,null,5,null,null,null,null,false,null,null,null,false,null)";
  // Arrays nested inside the job object: 1 + 128 levels fail, 1 + 127 pass.
  const std::string nested = std::string(128, '[') + std::string(128, ']');
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');

  struct Case {
    std::string document;
    std::string message;  // the text before " at line "
  };
  // Numbers are tried one past their range: 256 for a byte and 2147483648 for a 32-bit integer.
  // Removing the "}" works because the sample job has no other brace, its metadata and notes being
  // null.
  const Case cases[] = {
      {replace(good, R"("cancel_requested":false,)", ""), "missing field `cancel_requested`"},
      {replace(good, R"("queue":"default",)", ""), "missing field `queue`"},
      {replace(good, R"("queue":)", R"("id":"x","queue":)"), "duplicate field `id`"},
      {replace(good, R"("id":"0190a6e2-7b1c-7d3e-8f00-000000000001",)",
               R"("id":"0190a6e2-7b1c-7d3e-8f00-000000000001","id":"0190a6e2-7b1c-7d3e-8f00-000000000001",)"),
       "duplicate field `id`"},
      {replace(good, R"("payload":[0,1,255])", R"("payload":"abc")"),
       "invalid type: string \"abc\", expected a sequence"},
      {replace(good, R"("payload":[0,1,255])", R"("payload":[0,256])"), "invalid value: integer `256`, expected u8"},
      {replace(good, R"("priority":-3)", R"("priority":2147483648)"),
       "invalid value: integer `2147483648`, expected i32"},
      {replace(good, R"("priority":-3)", R"("priority":1.5)"), "invalid type: floating point `1.5`, expected i32"},
      {replace(good, R"("queue":"default")", R"("queue":null)"), "invalid type: null, expected a string"},
      {replace(good, R"("status":"Pending")", R"("status":"pending")"),
       "unknown variant `pending`, expected one of `Pending`, `Running`, `Complete`, `Failed`, `Dead`, "
       "`Cancelled`"},
      {good + " x", "trailing characters"},
      {good + "{}", "trailing characters"},
      {replace(good, R"("debounce_key":null)", "\"debounce_key\":null,\"deep\":" + nested), "recursion limit exceeded"},
      {array25 + "]", ""},  // accepted, see below
      {R"(["i","q","t",[],"Pending",0,1,2,null,null,0,3,null,null,5,null,null,null,null,false,null,null,null,false])",
       "invalid length 24, expected struct Job with 25 elements"},
      {array25 + ",null]", "invalid length 26, expected struct Job with 25 elements"},
      {"\"job\"", "invalid type: string \"job\", expected struct Job"},
      {"", "EOF while parsing a value"},
      {replace(good, "}", ""), "EOF while parsing an object"},
      {replace(good, R"("error":null)", "\"error\":\"a\xff\""), "invalid unicode code point"},
  };
  for (const Case& c : cases) {
    auto job = job_from_json(c.document);
    // An empty message marks a document that must be accepted; without this branch the 25-value
    // array would fail the assertion below.
    if (c.message.empty()) {
      EXPECT_TRUE(job.ok()) << c.document;
      continue;
    }
    ASSERT_FALSE(job.ok()) << c.document;
    EXPECT_EQ(job.error().kind(), ErrorKind::Json);
    const std::string text = job.error().to_string();
    EXPECT_EQ(text.rfind("json error: " + c.message + " at line ", 0), 0u) << text;
  }

  // The unknown member is skipped, yet its nesting still counts: the job object is one level and
  // the 127 arrays bring it to 128, the deepest allowed.
  auto ok = job_from_json(replace(good, R"("debounce_key":null)", "\"debounce_key\":null,\"deep\":" + deepest_allowed));
  EXPECT_TRUE(ok.ok()) << ok.error().to_string();
}

TEST(CoreJobJsonTest, ErrorsCarryTheirLineAndColumn) {
  auto job = job_from_json("{\n  \"id\": 5\n}");
  ASSERT_FALSE(job.ok());
  // Both numbers count from one. On the second line two spaces, the four characters of "id" with
  // its quotes, the colon and a space take columns 1 to 8, which puts the 5 at column 9.
  EXPECT_EQ(job.error().to_string(), "json error: invalid type: integer `5`, expected a string at line 2 column 9");
}

}  // namespace
}  // namespace drovek
