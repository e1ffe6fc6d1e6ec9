/*
 * Holds the exact text that errors show to callers. Errors are built through the named factories
 * or straight from a kind and a detail, and to_string() joins the kind's fixed wording with that
 * detail. Code or users may match on these strings, so a change of wording shows up here first.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace drovek {
namespace {

TEST(CoreErrorTest, DisplaysFixedTexts) {
  struct Case {
    CoreError error;
    std::string text;
  };
  // Some kinds depart from the plain "prefix: detail" form. A pool timeout without detail ends
  // after the sentence, with no colon; a JSON error adds its position only when given one; invalid
  // input shows its detail with no prefix.
  const Case cases[] = {
      {CoreError::storage("no such table: jobs"), "storage error: no such table: jobs"},
      {CoreError::pool_timeout(""), "connection pool error: timed out waiting for connection"},
      {CoreError::pool_timeout("unable to open database file"),
       "connection pool error: timed out waiting for connection: unable to open database file"},
      {CoreError::redis("Connection refused"), "redis error: Connection refused"},
      {CoreError::json("trailing characters", 1, 5), "json error: trailing characters at line 1 column 5"},
      {CoreError::json("bad"), "json error: bad"},
      {{ErrorKind::JobNotFound, "abc"}, "job not found: abc"},
      {{ErrorKind::TaskNotRegistered, "t"}, "task not registered: t"},
      {{ErrorKind::Serialization, "s"}, "serialization error: s"},
      {{ErrorKind::Worker, "w"}, "worker error: w"},
      {{ErrorKind::SchedulerError, "x"}, "scheduler error: x"},
      {{ErrorKind::RateLimited, "t"}, "rate limit exceeded for: t"},
      {{ErrorKind::Timeout, "j"}, "job timed out: j"},
      {{ErrorKind::Config, "c"}, "config error: c"},
      {{ErrorKind::DependencyNotFound, "dependency not found or already dead/cancelled"},
       "dependency not found: dependency not found or already dead/cancelled"},
      {{ErrorKind::LockNotAcquired, "l"}, "lock not acquired: l"},
      {{ErrorKind::SettingContended, "retention:effective:"},
       "setting 'retention:effective:' was changed by another writer on every attempt"},
      {CoreError::contract_mismatch(2, 1),
       "storage requires contract 2, but this build speaks contract 1:          upgrade this process, "
       "or lower the floor from one that is already current"},
      {CoreError::invalid_input("progress must be between 0 and 100"), "progress must be between 0 and 100"},
      {{ErrorKind::CycleDetected, "Graph contains a cycle"}, "Cycle detected: Graph contains a cycle"},
      {{ErrorKind::NodeNotFound, "x"}, "Node not found: x"},
      {{ErrorKind::DuplicateNode, "a"}, "Duplicate node: a"},
      {{ErrorKind::Graph, "g"}, "Graph error: g"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// A source that said nothing still leaves the caller a sentence.
TEST(CoreErrorTest, AnEmptyDetailIsNamedNotLeftBare) {
  // There are two ways to fill the gap: free-text kinds get a stock sentence, while kinds whose
  // detail is a name show empty quotes. Invalid input gains a prefix here that it lacks when it
  // has a detail.
  const struct {
    CoreError error;
    const char* text;
  } cases[] = {
      {CoreError::storage(""), "storage error: no message came with the failure"},
      {CoreError::redis(""), "redis error: no message came with the failure"},
      {CoreError::invalid_input(""), "invalid input: no message came with the failure"},
      {{ErrorKind::JobNotFound, ""}, "job not found: ''"},
      {{ErrorKind::SettingContended, ""}, "setting '' was changed by another writer on every attempt"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Both levels are plain numbers, so swapped arguments would compile. The unequal 7 and 1 catch
// that: the required level comes first, the one this build speaks second.
TEST(CoreErrorTest, ContractMismatchKeepsLevelsApart) {
  const CoreError error = CoreError::contract_mismatch(7, 1);
  EXPECT_EQ(error.kind(), ErrorKind::ContractMismatch);
  EXPECT_EQ(error.required(), 7u);
  EXPECT_EQ(error.speaks(), 1u);
  EXPECT_NE(error.to_string().find("requires contract 7, but this build speaks contract 1:"), std::string::npos);
}

}  // namespace
}  // namespace drovek
