// The Redis workflow store's keys and hashes as they stand on the server:
// what each insert writes, how state changes move a run between state
// sets, hashes that do not read, inserts of taken keys, and the errors a
// client failure becomes.
#include <gtest/gtest.h>

#include <memory>

#include "core/storage/redis/pool.hpp"
#include "core/storage/redis/url.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_workflows.hpp"

namespace drovek {
namespace {

using namespace workflows;
using testing::raw_hash;
using testing::raw_score;
using testing::redis_raw;
using testing::sample_definition;
using testing::sample_node;
using testing::sample_run;
using Hash = std::map<std::string, std::string>;

// Hashes are compared whole, so a field written for an unset optional fails the test just as a
// missing one does.
TEST(RedisWorkflowLayout, InsertsWriteTheirHashesAndIndexes) {
  DROVEK_OPEN_REDIS(backend);
  const std::string p = backend.prefix;
  const auto store = testing::redis_workflow_store(backend, "ns1");

  ASSERT_TRUE(store->insert_definition(sample_definition("d1", "etl", 2)).ok());
  // The explicit length of 4 keeps the zero byte and the 0xff byte in dag_data; without it the
  // string would end at the zero byte and the test would no longer show that binary data is stored
  // unchanged.
  EXPECT_EQ(raw_hash(backend, p + "wf:def:d1"),
            (Hash{{"id", "d1"},
                  {"name", "etl"},
                  {"version", "2"},
                  {"dag_data", std::string("{}\0\xff", 4)},
                  {"step_metadata", R"({"a":{"task_name":"tasks.a"}})"},
                  {"created_at", "1000"}}));
  // The name's sorted set holds definition ids scored by version, so version 2 of etl appears as
  // member d1 with score 2.
  EXPECT_EQ(raw_score(backend, p + "wf:def:by_name:etl", "d1"), "2");

  ASSERT_TRUE(store->insert_run(sample_run("42", 2'000)).ok());
  // Optional values the run does not set have no field at all, and the namespace is the one the
  // store was opened with.
  EXPECT_EQ(raw_hash(backend, p + "wf:run:42"), (Hash{{"id", "42"},
                                                       {"definition_id", "d1"},
                                                       {"state", "pending"},
                                                       {"namespace", "ns1"},
                                                       {"created_at", "2000"}}));
  // All three indexes score the run by its creation time, so each can be read in time order
  // without loading the hashes.
  for (const char* index : {"wf:runs:all", "wf:runs:by_def:d1", "wf:runs:by_state:pending"}) {
    EXPECT_EQ(raw_score(backend, p + index, "42"), "2000") << index;
  }

  // The second run sets the optionals the first left out. Its creation time of -5 checks that
  // times are stored with their sign.
  WorkflowRun child = sample_run("43", -5);
  child.params = "{}";
  child.started_at = 7;
  child.completed_at = 8;
  child.error = "";
  child.parent_run_id = "42";
  child.parent_node_name = "a";
  ASSERT_TRUE(store->insert_run(child).ok());
  // The empty error is written as a field with empty text, unlike run 42, whose hash has no error
  // field.
  EXPECT_EQ(raw_hash(backend, p + "wf:run:43"), (Hash{{"id", "43"},
                                                       {"definition_id", "d1"},
                                                       {"params", "{}"},
                                                       {"state", "pending"},
                                                       {"started_at", "7"},
                                                       {"completed_at", "8"},
                                                       {"error", ""},
                                                       {"parent_run_id", "42"},
                                                       {"parent_node_name", "a"},
                                                       {"namespace", "ns1"},
                                                       {"created_at", "-5"}}));
  // The set is keyed by the parent's id and holds the child's, so children are found from the
  // parent without scanning runs.
  EXPECT_EQ(redis_raw(backend, {"SISMEMBER", p + "wf:children:42", "43"}).integer, 1);
  EXPECT_EQ(store->get_run("43").value(), child);  // the empty error stays an empty text

  // The node name goes into the key as it stands, brackets included. The count of -1 checks that a
  // negative number survives writing and reading.
  WorkflowNode node = sample_node("42", "a[0]", WorkflowNodeStatus::CacheHit);
  node.fan_out_count = -1;
  node.compensation_completed_at = 9;
  ASSERT_TRUE(store->insert_node(node).ok());
  ASSERT_TRUE(store->insert_node(sample_node("42", "b")).ok());
  EXPECT_EQ(raw_hash(backend, p + "wf:node:42:a[0]"), (Hash{{"id", "id-a[0]"},
                                                             {"run_id", "42"},
                                                             {"node_name", "a[0]"},
                                                             {"status", "cache_hit"},
                                                             {"fan_out_count", "-1"},
                                                             {"compensation_completed_at", "9"}}));
  // The run's node set has one member for each of the two inserts, which is how the nodes of a run
  // can be counted without a key scan.
  EXPECT_EQ(redis_raw(backend, {"SCARD", p + "wf:run_nodes:42"}).integer, 2);
  EXPECT_EQ(store->get_node("42", "a[0]").value(), node);
}

TEST(RedisWorkflowLayout, StateChangesMoveTheRunBetweenStateSetsInOneStep) {
  DROVEK_OPEN_REDIS(backend);
  const std::string p = backend.prefix;
  const auto store = testing::redis_workflow_store(backend);
  ASSERT_TRUE(store->insert_run(sample_run("r", 500)).ok());
  // Gives the run's score in one state's set, or nullopt when it is not a member. The score stays
  // at the creation time of 500 through each move, so the run keeps its place in time order.
  const auto in_state = [&](const char* state) { return raw_score(backend, p + "wf:runs:by_state:" + state, "r"); };

  ASSERT_TRUE(store->update_run_state("r", WorkflowRunState::Running, "boom", std::nullopt).ok());
  EXPECT_EQ(in_state("pending"), std::nullopt);
  EXPECT_EQ(in_state("running"), "500");
  // Indexing the temporary map is harmless: a missing field would read as empty text and fail the
  // comparison.
  EXPECT_EQ(raw_hash(backend, p + "wf:run:r")["error"], "boom");

  // The same state again moves nothing; no error clears the field.
  ASSERT_TRUE(store->update_run_state("r", WorkflowRunState::Running, std::nullopt, std::nullopt).ok());
  // Old and new set are the same key here, so a removal made after the add would drop the run from
  // its only state set.
  EXPECT_EQ(in_state("running"), "500");
  // The field is counted rather than read because a cleared error must be gone, not left as empty
  // text, which would read back as an error that is set.
  EXPECT_EQ(raw_hash(backend, p + "wf:run:r").count("error"), 0u);

  // A state text that names no state leaves its own set when the run moves.
  redis_raw(backend, {"HSET", p + "wf:run:r", "state", "bogus"});
  // The set membership is changed by hand along with the hash, so the record and its index agree
  // on the bogus state before the store is called.
  redis_raw(backend, {"ZREM", p + "wf:runs:by_state:running", "r"});
  redis_raw(backend, {"ZADD", p + "wf:runs:by_state:bogus", "500", "r"});
  // An unknown state text reads as Pending through get_run, yet a change allowed only from Pending
  // is refused: the condition looks at the stored text, not at the state it reads as.
  const WorkflowRunState from_pending[] = {WorkflowRunState::Pending};
  EXPECT_FALSE(store->change_run_state("r", from_pending, WorkflowRunState::Failed, "x", std::nullopt).value());
  EXPECT_EQ(in_state("bogus"), "500");
  // The unconditional update takes the set to leave from the text in the hash. Working from the
  // parsed state would remove the run from the pending set and leave it behind in bogus.
  ASSERT_TRUE(store->update_run_state("r", WorkflowRunState::Failed, "x", std::nullopt).ok());
  EXPECT_EQ(in_state("bogus"), std::nullopt);
  EXPECT_EQ(in_state("failed"), "500");

  // A run never written is left unwritten.
  ASSERT_TRUE(store->update_run_state("ghost", WorkflowRunState::Running, std::nullopt, 1).ok());
  // Both calls answer ok for a missing run. Writing fields anyway would create a hash without an
  // id or definition_id, which could not be read as a run.
  ASSERT_TRUE(store->set_run_completed_at("ghost", 1).ok());
  EXPECT_EQ(redis_raw(backend, {"EXISTS", p + "wf:run:ghost"}).integer, 0);
  EXPECT_EQ(raw_score(backend, p + "wf:runs:by_state:running", "ghost"), std::nullopt);
}

TEST(RedisWorkflowLayout, HashesThatDoNotReadNameWhatFailed) {
  DROVEK_OPEN_REDIS(backend);
  const std::string p = backend.prefix;
  const auto store = testing::redis_workflow_store(backend);
  ASSERT_TRUE(store->insert_definition(sample_definition("d1", "etl", 1)).ok());
  ASSERT_TRUE(store->insert_run(sample_run("r")).ok());
  ASSERT_TRUE(store->insert_node(sample_node("r", "a")).ok());

  // Each case damages one record with a raw command and gives the error that reading it must
  // produce. The range cases sit one step outside their types: 9223372036854775808 is one above
  // the largest i64, and -2147483649 is one below the smallest i32.
  const struct {
    // Picks which record to read back: run, node or definition. It is not a Redis key.
    std::string key;
    redis::Command damage;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"run", {"HSET", p + "wf:run:r", "created_at", "12a"}, ErrorKind::Serialization,
       "invalid i64 '12a': invalid digit found in string"},
      {"run", {"HSET", p + "wf:run:r", "created_at", ""}, ErrorKind::Serialization,
       "invalid i64 '': cannot parse integer from empty string"},
      {"run", {"HSET", p + "wf:run:r", "started_at", "9223372036854775808"}, ErrorKind::Serialization,
       "invalid i64 '9223372036854775808': number too large to fit in target type"},
      {"run", {"HDEL", p + "wf:run:r", "definition_id"}, ErrorKind::Serialization, "missing field 'definition_id'"},
      {"run", {"SET", p + "wf:run:r", "not a hash"}, ErrorKind::InvalidInput,
       "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"node", {"HSET", p + "wf:node:r:a", "fan_out_count", "-2147483649"}, ErrorKind::Serialization,
       "invalid i32 '-2147483649': number too small to fit in target type"},
      {"node", {"HSET", p + "wf:node:r:a", "started_at", "-"}, ErrorKind::Serialization,
       "invalid i64 '-': invalid digit found in string"},
      {"node", {"HDEL", p + "wf:node:r:a", "status"}, ErrorKind::Serialization, "missing field 'status'"},
      {"definition", {"HSET", p + "wf:def:d1", "version", "1.0"}, ErrorKind::Serialization,
       "invalid i32 '1.0': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The hashes are copied before the damage because one case replaces the run's whole hash with
    // a plain string, after which nothing of it could be recovered.
    const Hash run = raw_hash(backend, p + "wf:run:r");
    const Hash node = raw_hash(backend, p + "wf:node:r:a");
    const Hash definition = raw_hash(backend, p + "wf:def:d1");
    redis_raw(backend, c.damage);
    // Returns the first failure met. The listings are tried only if the direct read succeeds, so
    // they serve as a second chance to notice the damage.
    const auto error = [&]() -> std::optional<CoreError> {
      if (c.key == "run") {
        if (auto read = store->get_run("r"); !read.ok()) return read.error();
        if (auto listed = store->list_runs({}, 10, 0); !listed.ok()) return listed.error();
      } else if (c.key == "node") {
        if (auto read = store->get_node("r", "a"); !read.ok()) return read.error();
        if (auto listed = store->list_nodes("r"); !listed.ok()) return listed.error();
      } else if (auto read = store->get_definition_by_name("etl", std::nullopt); !read.ok()) {
        return read.error();
      }
      return std::nullopt;
    }();
    // Stops the test here if the damage went unnoticed, since the lines below dereference the
    // optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->detail(), c.text);
    // Put the three hashes back as they were.
    for (const auto& [key, fields] : {std::pair{p + "wf:run:r", run}, std::pair{p + "wf:node:r:a", node},
                                      std::pair{p + "wf:def:d1", definition}}) {
      // The key is deleted first because HSET fails on the string one case leaves there, and
      // because a field the damage added, such as started_at on the run, would otherwise stay for
      // the next case.
      redis_raw(backend, {"DEL", key});
      for (const auto& [field, value] : fields) redis_raw(backend, {"HSET", key, field, value});
    }
  }

  // Texts that name no state or status read as pending; bad step metadata
  // names its field.
  redis_raw(backend, {"HSET", p + "wf:run:r", "state", "Running"});
  redis_raw(backend, {"HSET", p + "wf:node:r:a", "status", "done"});
  // Matching is exact: the stored text for this state is running in lower case, so Running with a
  // capital counts as unknown.
  EXPECT_EQ(store->get_run("r").value()->state, WorkflowRunState::Pending);
  EXPECT_EQ(store->get_node("r", "a").value()->status, WorkflowNodeStatus::Pending);
  redis_raw(backend, {"HSET", p + "wf:def:d1", "step_metadata", "{"});
  const auto bad = store->get_definition("d1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Serialization);
  // Only the start is compared, as the rest describes the JSON error found in the lone brace.
  EXPECT_TRUE(bad.error().detail().starts_with("invalid workflow_definitions.step_metadata: ")) << bad.error().detail();
}

TEST(RedisWorkflowLayout, InsertsOfTakenKeysWriteNothing) {
  DROVEK_OPEN_REDIS(backend);
  const std::string p = backend.prefix;
  const auto store = testing::redis_workflow_store(backend, "ns1");
  // Both stores work on the same key prefix and differ only in namespace, which lets the test show
  // whether run ids are shared between namespaces.
  const auto other = testing::redis_workflow_store(backend, "ns2");
  ASSERT_TRUE(store->insert_definition(sample_definition("d1", "etl", 1)).ok());
  WorkflowRun run = sample_run("r");
  // The params here and the job id below are values the later inserts do not carry, so an
  // overwrite would show up as a changed hash.
  run.params = "kept";
  ASSERT_TRUE(store->insert_run(run).ok());
  WorkflowNode node = sample_node("r", "a");
  node.job_id = "j1";
  ASSERT_TRUE(store->insert_node(node).ok());
  const Hash definition_before = raw_hash(backend, p + "wf:def:d1");
  const Hash run_before = raw_hash(backend, p + "wf:run:r");
  const Hash node_before = raw_hash(backend, p + "wf:node:r:a");

  // The lambda returns nothing because ASSERT_FALSE leaves it with a plain return. That also keeps
  // error() from being called on an ok status.
  const auto refused = [](const Status& status, const std::string& text) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(status.error().detail(), text);
  };
  refused(store->insert_definition(sample_definition("d1", "other", 1)), "workflow definition id already taken: d1");
  // The id d2 is free here; the refusal comes from the pair of name and version, etl v1, which d1
  // already holds.
  refused(store->insert_definition(sample_definition("d2", "etl", 1)), "workflow definition already exists: etl v1");
  // The second insert differs in creation time and state, so a partial write would show as a score
  // of 9 or as an entry in the running set.
  refused(store->insert_run(sample_run("r", 9, WorkflowRunState::Running)), "workflow run id already taken: r");
  // Run keys carry no namespace, so an id taken in ns1 is taken in ns2 as well.
  refused(other->insert_run(sample_run("r", 9)), "workflow run id already taken: r");
  refused(store->insert_node(sample_node("r", "a", WorkflowNodeStatus::Running)),
          "node 'a' already exists in workflow run r");
  // A fan-out is all or none, a name twice in it included.
  refused(store->insert_fan_out_nodes({sample_node("r", "a[0]"), sample_node("r", "a")}),
          "node 'a' already exists in workflow run r");
  // Neither name is stored beforehand, so the clash lies within the batch itself. The first a[1]
  // must not remain once the second is refused.
  refused(store->insert_fan_out_nodes({sample_node("r", "a[1]"), sample_node("r", "a[1]")}),
          "node 'a[1]' already exists in workflow run r");

  EXPECT_EQ(raw_hash(backend, p + "wf:def:d1"), definition_before);
  // EXISTS with several keys answers how many of them exist, so 0 rules out both the hash of d2
  // and an index for the name other.
  EXPECT_EQ(redis_raw(backend, {"EXISTS", p + "wf:def:d2", p + "wf:def:by_name:other"}).integer, 0);
  EXPECT_EQ(redis_raw(backend, {"ZCARD", p + "wf:def:by_name:etl"}).integer, 1);
  EXPECT_EQ(raw_hash(backend, p + "wf:run:r"), run_before);
  EXPECT_EQ(raw_score(backend, p + "wf:runs:by_state:running", "r"), std::nullopt);
  EXPECT_EQ(raw_score(backend, p + "wf:runs:all", "r"), "2000");
  EXPECT_EQ(raw_hash(backend, p + "wf:node:r:a"), node_before);
  EXPECT_EQ(redis_raw(backend, {"EXISTS", p + "wf:node:r:a[0]", p + "wf:node:r:a[1]"}).integer, 0);
  // The set still holds only the node a, so the refused fan-outs left no names pointing at nodes
  // that were never written.
  EXPECT_EQ(redis_raw(backend, {"SCARD", p + "wf:run_nodes:r"}).integer, 1);
}

TEST(RedisWorkflowLayout, ClientFailuresAreInvalidInput) {
  // Nothing is expected to listen on port 1 of the local machine, so connecting fails at once.
  // This test needs no Redis server and does not open the shared backend.
  auto info = redis::parse_url("redis://127.0.0.1:1/0");
  ASSERT_TRUE(info.ok());
  const RedisBackend unreachable{"drovek-test:", std::make_shared<redis::Pool>(std::move(info).value())};
  const auto store = testing::redis_workflow_store(unreachable);
  const auto read = store->get_run("r");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::InvalidInput);
  // The tail of the message comes from the failed connection and can differ between systems, so
  // only the fixed start is checked.
  EXPECT_TRUE(read.error().detail().starts_with("redis conn: Redis connection error: ")) << read.error().detail();
  // A write reports the same text as the read did, so callers see one form of connection error
  // whichever operation met it.
  const auto update = store->fail_node("r", "a", "x");
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().detail(), read.error().detail());
}

}  // namespace
}  // namespace drovek
