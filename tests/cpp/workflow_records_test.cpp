// The texts of run states, node statuses and workflow errors, and the one
// JSON form of a workflow's step map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflows/records.hpp"
#include "core/workflows/step_metadata.hpp"

namespace drovek::workflows {
namespace {

// Checks the text forms of the workflow enums and errors, and the JSON form of a step map, without
// touching a database. Most tests hold a table of cases and walk it under SCOPED_TRACE, so a
// failure shows which row broke. The enum tests send a value to its text and back, while the step
// map tests read JSON, write it again and compare both text and value. No state is shared between
// tests. The helper here builds a step with nothing but a task name, so the round trip also covers
// fields left unset.
StepMetadata step(std::string task_name) {
  StepMetadata s;
  s.task_name = std::move(task_name);
  return s;
}

// Each row is checked in both directions, so a spelling changed only in the writer or only in the
// parser fails. The table is kept by hand: a state added to the enum is covered once it has a row
// here. Compensating is not final, while both of its outcomes are.
TEST(WorkflowRecords, RunStatesHaveOneTextEachAndKnowWhetherTheyAreFinal) {
  struct Case {
    WorkflowRunState state;
    std::string text;
    bool final;
  };
  const std::vector<Case> cases = {
      {WorkflowRunState::Pending, "pending", false},
      {WorkflowRunState::Running, "running", false},
      {WorkflowRunState::Paused, "paused", false},
      {WorkflowRunState::Completed, "completed", true},
      {WorkflowRunState::CompletedWithFailures, "completed_with_failures", true},
      {WorkflowRunState::Failed, "failed", true},
      {WorkflowRunState::Cancelled, "cancelled", true},
      {WorkflowRunState::Compensating, "compensating", false},
      {WorkflowRunState::Compensated, "compensated", true},
      {WorkflowRunState::CompensationFailed, "compensation_failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run_state_display(c.state), c.text);
    // The parser returns an optional, and an empty one never equals a state, so this also proves
    // that the text was recognised.
    EXPECT_EQ(parse_run_state(c.text), c.state);
    EXPECT_EQ(run_state_or_pending(c.text), c.state);
    EXPECT_EQ(is_final(c.state), c.final);
  }
}

// Terminal and settled differ in just two rows: Compensated and CompensationFailed are terminal
// but not settled. In the other rows the two flags agree, and WaitingApproval is neither, like
// Pending and Running.
TEST(WorkflowRecords, NodeStatusesHaveOneTextEachAndKnowWhetherTheyAreTerminalOrSettled) {
  struct Case {
    WorkflowNodeStatus status;
    std::string text;
    bool terminal;
    bool settled;
  };
  const std::vector<Case> cases = {
      {WorkflowNodeStatus::Pending, "pending", false, false},
      {WorkflowNodeStatus::Ready, "ready", false, false},
      {WorkflowNodeStatus::Running, "running", false, false},
      {WorkflowNodeStatus::Completed, "completed", true, true},
      {WorkflowNodeStatus::Failed, "failed", true, true},
      {WorkflowNodeStatus::Skipped, "skipped", true, true},
      {WorkflowNodeStatus::WaitingApproval, "waiting_approval", false, false},
      {WorkflowNodeStatus::CacheHit, "cache_hit", true, true},
      {WorkflowNodeStatus::Compensating, "compensating", false, false},
      {WorkflowNodeStatus::Compensated, "compensated", true, false},
      {WorkflowNodeStatus::CompensationFailed, "compensation_failed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(node_status_text(c.status), c.text);
    EXPECT_EQ(parse_node_status(c.text), c.status);
    EXPECT_EQ(node_status_or_pending(c.text), c.status);
    EXPECT_EQ(is_terminal(c.status), c.terminal);
    EXPECT_EQ(is_settled(c.status), c.settled);
  }
}

// The first seven texts belong to one enum and not the other, so the two parsers can't be merged
// into one vocabulary. The rest name nothing in either: a capital letter, a space at either end,
// an unknown word and the empty text show that input is neither trimmed nor case-folded.
TEST(WorkflowRecords, ParsingIsExactAndATextNamingNothingReadsAsPending) {
  struct Case {
    std::string text;
    bool run_state;
    bool node_status;
  };
  const std::vector<Case> cases = {
      {"completed_with_failures", true, false},
      {"paused", true, false},
      {"cancelled", true, false},
      {"ready", false, true},
      {"skipped", false, true},
      {"waiting_approval", false, true},
      {"cache_hit", false, true},
      {"Completed", false, false},
      {" pending", false, false},
      {"pending ", false, false},
      {"archived", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // The quotes make the leading space, the trailing space and the empty text visible in a
    // failure message.
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(parse_run_state(c.text).has_value(), c.run_state);
    EXPECT_EQ(parse_node_status(c.text).has_value(), c.node_status);
    // The fallback is checked just where parsing fails. For a text that does parse, the tests
    // above already require its own value.
    if (!c.run_state) {
      EXPECT_EQ(run_state_or_pending(c.text), WorkflowRunState::Pending);
    }
    if (!c.node_status) {
      EXPECT_EQ(node_status_or_pending(c.text), WorkflowNodeStatus::Pending);
    }
  }
}

TEST(WorkflowRecords, ErrorsShowTheirTextAndBecomeInvalidInputWithItUnchanged) {
  struct Case {
    WorkflowError error;
    std::string text;
  };
  // DefinitionNotFound prints its text as given, while DefinitionExists joins a name and a number:
  // "etl" and 3 give "etl v3", and -1 gives "etl v-1" with no range check. The transitions print
  // both states by their stored texts, so renaming a state also changes these messages.
  const std::vector<Case> cases = {
      {DefinitionNotFound{"etl v2"}, "workflow definition not found: etl v2"},
      {RunNotFound{"r1"}, "workflow run not found: r1"},
      {NodeNotFound{"r1", "b"}, "node 'b' not found in workflow run r1"},
      {InvalidStateTransition{WorkflowRunState::Running, WorkflowRunState::Paused},
       "invalid workflow state transition: running \u2192 paused"},
      {InvalidStateTransition{WorkflowRunState::CompletedWithFailures, WorkflowRunState::CompensationFailed},
       "invalid workflow state transition: completed_with_failures \u2192 compensation_failed"},
      {InvalidDag{"cycle a -> a"}, "invalid workflow DAG: cycle a -> a"},
      {DefinitionExists{"etl", 3}, "workflow definition already exists: etl v3"},
      {DefinitionExists{"etl", -1}, "workflow definition already exists: etl v-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(workflow_error_display(c.error), c.text);
    const CoreError core = workflow_error_to_core(c.error);
    EXPECT_EQ(core.kind(), ErrorKind::InvalidInput);
    // The core error must add no prefix of its own to the workflow text.
    EXPECT_EQ(core.to_string(), c.text);
  }
}

TEST(WorkflowStepMetadata, AStepMapReadsBackAndWritesItsOneCompactForm) {
  struct Case {
    std::string name;
    std::string input;
    // The map written back after reading.
    std::string written;
  };
  // Unset optional fields are left out rather than written as null. In the array form the position
  // picks the field, so the 3 in fifth place becomes max_retries. The escaping row expects quote,
  // backslash, newline and U+0001 to be escaped but U+00E9 and U+007F to be written raw, which is
  // why its expected text is an ordinary literal: a raw one would keep those escapes as plain
  // characters.
  const std::vector<Case> cases = {
      {"task name alone", R"({"a":{"task_name":"t"}})", R"({"a":{"task_name":"t"}})"},
      {"null and unknown keys vanish", R"( {"a": {"task_name": "t", "queue": null, "extra": [1, {"x": 2}]}} )",
       R"({"a":{"task_name":"t"}})"},
      {"a negative time-out keeps its sign", R"({"a":{"task_name":"t","timeout_ms":-5}})",
       R"({"a":{"task_name":"t","timeout_ms":-5}})"},
      {"array form of fourteen",
       R"({"a":["t",null,null,null,3,null,null,null,null,null,null,null,null,null]})",
       R"({"a":{"task_name":"t","max_retries":3}})"},
      {"a step named twice keeps the later", R"({"a":{"task_name":"first"},"a":{"task_name":"second"}})",
       R"({"a":{"task_name":"second"}})"},
      {"steps in name order, fields in declaration order",
       R"({"b":{"cache":"c","task_name":"t","priority":-2,"queue":"q"},"a":{"fan_in":"f","task_name":"u"}})",
       R"({"a":{"task_name":"u","fan_in":"f"},"b":{"task_name":"t","queue":"q","priority":-2,"cache":"c"}})"},
      {"texts escaped as JSON strings", R"({"a\"b":{"task_name":"q\"b\\s\n\u0001\u00e9\u007f"}})",
       "{\"a\\\"b\":{\"task_name\":\"q\\\"b\\\\s\\n\\u0001\u00e9\x7f\"}}"},
      {"an empty map", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_step_metadata_map(c.input);
    // A failed read has no map to dereference, so the assertion ends the test here and the
    // remaining rows don't run.
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(serialize_step_metadata_map(*read), c.written);
    // Reading the written form again must give an equal map, which shows that writing dropped
    // nothing the first read had kept.
    auto again = deserialize_step_metadata_map(c.written);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(*again, *read);
  }
}

TEST(WorkflowStepMetadata, EveryFieldSurvivesTheRoundTrip) {
  // The values are given by position and so follow the declaration order of the struct. The
  // numbers sit at the limits of their types; the two minimums are written as a subtraction
  // because 9223372036854775808 and 2147483648 without their sign don't fit the signed type.
  const StepMetadata full{"task",     "queue", "[1]",  "{}",     2147483647, -9223372036854775807 - 1, -2147483647 - 1,
                          "fan_out", "fan_in", "cond", "gate",   "sub",      "comp",                  "cache"};
  const StepMetadataMap steps = {{"s", full}, {"t", step("only")}};
  const std::string text = serialize_step_metadata_map(steps);
  EXPECT_EQ(text,
            R"({"s":{"task_name":"task","queue":"queue","args_template":"[1]","kwargs_template":"{}",)"
            R"("max_retries":2147483647,"timeout_ms":-9223372036854775808,"priority":-2147483648,)"
            R"("fan_out":"fan_out","fan_in":"fan_in","condition":"cond","gate":"gate","sub_workflow":"sub",)"
            R"("compensate":"comp","cache":"cache"},"t":{"task_name":"only"}})");
  auto read = deserialize_step_metadata_map(text);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, steps);
}

// One bad step fails the whole map, even after a good one, so a caller never gets a partial
// result.
TEST(WorkflowStepMetadata, AFaultyStepMapFailsWholeWithTheReadersMessage) {
  struct Case {
    std::string name;
    std::string input;
    std::string message;
  };
  // The retries row uses 2147483648, one above the largest value that the round trip test accepts.
  // The array row has thirteen elements, one short of the form accepted above.
  const std::vector<Case> cases = {
      {"no task name", R"({"a":{"queue":"q"}})", "missing field `task_name`"},
      {"task name twice", R"({"a":{"task_name":"t","task_name":"u"}})", "duplicate field `task_name`"},
      {"retries past 32 bits", R"({"a":{"task_name":"t","max_retries":2147483648}})", ""},
      {"a number for a text", R"({"a":{"task_name":5}})", ""},
      {"a text for a number", R"({"a":{"task_name":"t","priority":"high"}})", ""},
      {"a float for a number", R"({"a":{"task_name":"t","timeout_ms":1.5}})", ""},
      {"array of thirteen", R"({"a":["t",null,null,null,3,null,null,null,null,null,null,null,null]})",
       "invalid length 13, expected struct StepMetadata with 14 elements"},
      {"a step that is neither object nor array", R"({"a":"t"})", "struct StepMetadata"},
      {"not an object", R"(["a"])", ""},
      {"a second step faulty after a good one", R"({"a":{"task_name":"t"},"b":{}})", "missing field `task_name`"},
      {"text after the map", R"({} x)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_step_metadata_map(c.input);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
    // Searching for an empty message succeeds at position 0, so rows without a message check only
    // the error kind and the position text.
    EXPECT_NE(read.error().detail().find(c.message), std::string::npos) << read.error().detail();
    // The inputs contain no line break, so the line is always 1; the column is left open.
    EXPECT_NE(read.error().detail().find(" at line 1 column "), std::string::npos) << read.error().detail();
  }
}

}  // namespace
}  // namespace drovek::workflows
