/*
 * Pins the JSON text of circuit breaker states and job errors, and the number format beneath it.
 * States and errors are written, compared with exact text, and read back, while hand-written
 * documents probe what the reader fills in, skips or refuses. The expected strings fix member
 * order, so moving a field changes the object text, the meaning of the array form and the field
 * ids together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/writer.hpp"
#include "core/storage/circuit_breaker_state.hpp"
#include "core/storage/job_error.hpp"

namespace drovek {
namespace {

// The six members that have no default; leaving one out is an error, as the `threshold` case
// further down shows.
constexpr const char* kRequiredOnly =
    R"({"task_name":"t","state":1,"failure_count":4,"threshold":3,"window_ms":1000,"cooldown_ms":2000})";

TEST(CoreBreakerJsonTest, MissingOptionalMembersTakeDefaults) {
  auto state = circuit_breaker_state_from_json(kRequiredOnly);
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_EQ(state->task_name, "t");
  EXPECT_EQ(state->state, 1);
  EXPECT_EQ(state->failure_count, 4);
  EXPECT_EQ(state->threshold, 3);
  EXPECT_EQ(state->half_open_max_probes, 5);
  EXPECT_DOUBLE_EQ(state->half_open_success_rate, 0.8);
  EXPECT_EQ(state->half_open_probe_count, 0);
  EXPECT_EQ(state->half_open_success_count, 0);
  EXPECT_EQ(state->half_open_failure_count, 0);
  EXPECT_FALSE(state->last_failure_at || state->opened_at || state->half_open_at);

  // The array form may leave off the last five values.
  auto short_array = circuit_breaker_state_from_json(R"(["t",1,4,null,7,null,3,1000,2000])");
  ASSERT_TRUE(short_array.ok()) << short_array.error().to_string();
  // The array is read by position: the 7 is the fifth value and so lands in opened_at, between the
  // nulls for last_failure_at and half_open_at. Nine of the fourteen values are given, which is
  // the shortest length accepted.
  EXPECT_EQ(short_array->opened_at, 7);
  EXPECT_EQ(short_array->half_open_max_probes, 5);
}

TEST(CoreBreakerJsonTest, WritesAndReadsBack) {
  CircuitBreakerState state;
  state.task_name = "tasks.flaky";
  state.state = 2;
  state.half_open_at = 12;
  // A whole number in a double field: it must be written as 1.0, not 1, so that the text still
  // shows a floating-point value.
  state.half_open_success_rate = 1;
  const std::string text = circuit_breaker_state_to_json(state);
  EXPECT_EQ(text,
            R"({"task_name":"tasks.flaky","state":2,"failure_count":0,"last_failure_at":null,"opened_at":null,)"
            R"("half_open_at":12,"threshold":5,"window_ms":60000,"cooldown_ms":300000,"half_open_max_probes":5,)"
            R"("half_open_success_rate":1.0,"half_open_probe_count":0,"half_open_success_count":0,)"
            R"("half_open_failure_count":0})");
  auto back = circuit_breaker_state_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, state);

  state.half_open_success_rate = 0.8;
  EXPECT_NE(circuit_breaker_state_to_json(state).find(R"("half_open_success_rate":0.8,)"), std::string::npos);
}

// JSON has no spelling for NaN or infinity, so the writer puts null. The reader takes null as the
// default, so the rate comes back as 0.8: the document stays readable but the original value is
// lost.
TEST(CoreBreakerJsonTest, RateThatIsNotFiniteIsWrittenAsNullAndStaysReadable) {
  CircuitBreakerState state;
  state.task_name = "t";
  for (double rate : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    state.half_open_success_rate = rate;
    const std::string text = circuit_breaker_state_to_json(state);
    EXPECT_NE(text.find(R"("half_open_success_rate":null,)"), std::string::npos) << text;
    auto back = circuit_breaker_state_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_DOUBLE_EQ(back->half_open_success_rate, 0.8);
  }
}

TEST(CoreBreakerJsonTest, RefusesIncompleteDocuments) {
  struct Case {
    std::string document;
    std::string message;
  };
  // The duplicate case also lacks required members, so a repeated member must be reported when it
  // is met, before the check for missing ones. The array of 8 values is one short of the nine that
  // pass above.
  const Case cases[] = {
      {R"({"task_name":"t","state":1,"failure_count":4,"window_ms":1000,"cooldown_ms":2000})",
       "missing field `threshold`"},
      {R"({"task_name":"t","task_name":"u"})", "duplicate field `task_name`"},
      {R"(["t",1,4,null,null,null,3,1000])", "invalid length 8, expected struct CircuitBreakerState with 14 elements"},
      {"5", "invalid type: integer `5`, expected struct CircuitBreakerState"},
      {R"({"job_id":"j","attempt":1,"error":"e","failed_at":2})", "missing field `id`"},
      {R"(["i","j",1,"e"])", "invalid length 4, expected struct JobError with 5 elements"},
      {"true", "invalid type: boolean `true`, expected struct JobError"},
  };
  for (const Case& c : cases) {
    // The expected message picks the reader. The one about `id` names no struct, so it needs its
    // own test; a new job error case whose message has neither text would go to the circuit
    // breaker reader.
    const bool is_job_error = c.message.find("JobError") != std::string::npos || c.message.find("`id`") != std::string::npos;
    // error() is taken without asking ok() first, so a document that parses does not belong in
    // this table.
    const std::string text = is_job_error ? job_error_from_json(c.document).error().to_string()
                                          : circuit_breaker_state_from_json(c.document).error().to_string();
    // rfind with position 0 is a prefix test: the message must start the text and be followed by a
    // position, whose line and column are not compared.
    EXPECT_EQ(text.rfind("json error: " + c.message + " at line ", 0), 0u) << text;
  }
}

// Ids count from zero in the order the members are written, so the eleventh,
// half_open_success_rate, is 10 and the last of fourteen is 13. Names are matched with case.
TEST(CoreBreakerJsonTest, FieldIdsFollowFieldOrder) {
  EXPECT_EQ(circuit_breaker_state_field_id("task_name"), 0u);
  EXPECT_EQ(circuit_breaker_state_field_id("half_open_success_rate"), 10u);
  EXPECT_EQ(circuit_breaker_state_field_id("half_open_failure_count"), 13u);
  EXPECT_FALSE(circuit_breaker_state_field_id("Task_name").has_value());
}

TEST(CoreJobErrorJsonTest, RoundTripsAndSkipsUnknownMembers) {
  const JobError error{"e1", "j1", 2, "Trace:\n\"x\"", 1234};
  const std::string text = job_error_to_json(error);
  EXPECT_EQ(text, R"({"id":"e1","job_id":"j1","attempt":2,"error":"Trace:\n\"x\"","failed_at":1234})");
  auto back = job_error_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, error);
  // The unknown member comes first and holds an object with an array inside, so skipping it must
  // consume the whole nested value before `id` can be read.
  auto extra = job_error_from_json(R"({"x":{"y":[1]},"id":"e1","job_id":"j1","attempt":2,"error":"Trace:\n\"x\"","failed_at":1234})");
  ASSERT_TRUE(extra.ok()) << extra.error().to_string();
  EXPECT_EQ(*extra, error);
}

TEST(CoreJsonWriterTest, FormatsDoublesAsShortestRoundTrip) {
  // The cases mark where the notation changes: 1e-5 is written out but 1e-6 takes an exponent, and
  // a positive exponent carries a plus sign. Whole numbers keep ".0", negative zero keeps its
  // sign, and 0.1 + 0.2 needs 17 digits to differ from 0.3.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},     {0.8, "0.8"},       {0.0, "0.0"},         {-0.0, "-0.0"},     {250.0, "250.0"},
      {1e-5, "0.00001"}, {1e-6, "1e-6"},    {1.5e16, "1.5e+16"},  {-2.5, "-2.5"},     {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::format_f64(value), text);
}

}  // namespace
}  // namespace drovek
