// The JSON records of the Redis task-record stores: written whole in a
// fixed order, read back in either form, refused with the reader's reason.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/redis/log_codec.hpp"
#include "core/storage/redis/metric_codec.hpp"
#include "core/storage/redis/replay_history.hpp"

namespace drovek {
namespace {

TEST(RedisRecordCodecs, MetricAndLogEntriesRoundTripAndReadTheirArrayForm) {
  // The negative duration and a time too large for 32 bits show that both numbers keep their sign
  // and full width on the way through.
  const TaskMetricRecord metric{"m1", "task", "j1", -5, 7, false, 1'700'000'000'123};
  // The namespace is passed beside the metric and comes back beside it, since the entry holds it
  // apart from the metric record.
  const std::string metric_json = redis::encode_metric_entry(metric, std::string("tenant"));
  EXPECT_EQ(metric_json,
            R"({"id":"m1","task_name":"task","job_id":"j1","wall_time_ns":-5,"memory_bytes":7,"succeeded":false,)"
            R"("recorded_at":1700000000123,"namespace":"tenant"})");
  auto metric_back = redis::decode_metric_entry(metric_json);
  ASSERT_TRUE(metric_back.ok()) << metric_back.error().to_string();
  EXPECT_EQ(metric_back->metric, metric);
  EXPECT_EQ(metric_back->namespace_, "tenant");
  // Values in an array are told apart by position alone, in the order the object form writes its
  // members; the last one, null here, is the namespace.
  auto metric_array = redis::decode_metric_entry(R"(["m1","task","j1",-5,7,false,1700000000123,null])");
  ASSERT_TRUE(metric_array.ok()) << metric_array.error().to_string();
  EXPECT_EQ(metric_array->metric, metric);
  EXPECT_FALSE(metric_array->namespace_.has_value());

  const redis::LogEntry line{TaskLogRecord{"l1", "j1", "task", "WARN", "a \"quoted\" line", std::nullopt, 42},
                             std::nullopt};
  // Quotes inside the message must come out escaped, and the absent extra and namespace are
  // written as null, not left out.
  const std::string line_json = redis::encode_log_entry(line);
  EXPECT_EQ(line_json, R"({"id":"l1","job_id":"j1","task_name":"task","level":"WARN","message":"a \"quoted\" line",)"
                       R"("extra":null,"logged_at":42,"namespace":null})");
  auto line_back = redis::decode_log_entry(line_json);
  ASSERT_TRUE(line_back.ok()) << line_back.error().to_string();
  EXPECT_EQ(line_back->line, line.line);
  // Optional members may be missing; unknown ones are skipped.
  ReplayRecord record{"r1", "o1", "n1", 9, Bytes{0, 255}, std::nullopt, std::string("boom"), std::nullopt};
  // Bytes are written as an array of numbers; 0 and 255 are the two ends of what one byte holds.
  const std::string replay_json = redis::encode_replay_entry(record);
  EXPECT_EQ(replay_json, R"({"id":"r1","original_job_id":"o1","replay_job_id":"n1","replayed_at":9,)"
                         R"("original_result":[0,255],"replay_result":null,"original_error":"boom","replay_error":null})");
  auto replay_back = redis::decode_replay_entry(replay_json);
  ASSERT_TRUE(replay_back.ok()) << replay_back.error().to_string();
  EXPECT_EQ(*replay_back, record);
  // The members stand in reverse order, without extra and namespace, and the unknown one holds an
  // array, so the reader has to go by name and skip a nested value whole.
  auto sparse = redis::decode_log_entry(
      R"({"other":[1],"logged_at":1,"message":"m","level":"I","task_name":"t","job_id":"j","id":"i"})");
  ASSERT_TRUE(sparse.ok()) << sparse.error().to_string();
  EXPECT_EQ(sparse->line.message, "m");
}

TEST(RedisRecordCodecs, RecordsThatDoNotReadSayWhy) {
  // Each text is refused for a different cause: a required member left out, a member given twice,
  // six values where eight belong, and the number 1 where a boolean is due.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":1,"memory_bytes":0,"succeeded":true})",
       "missing field `recorded_at`"},
      {R"({"id":"m","id":"n"})", "duplicate field `id`"},
      {R"(["m","t","j",1,0,true])", "expected struct MetricEntry with 8 elements"},
      {R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":1,"memory_bytes":0,"succeeded":1,"recorded_at":1})",
       "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = redis::decode_metric_entry(c.text);
    // Stops at the first record that reads after all, since the checks below ask for an error that
    // only a failed read has.
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
    // Looks for the reason within the message, so text around it may differ without failing the
    // test.
    EXPECT_NE(read.error().to_string().find(c.reason), std::string::npos) << read.error().to_string();
  }
  // 256 is one past the largest byte, so the result must be refused, not cut down to 0; only the
  // kind of error is held to here.
  auto replay = redis::decode_replay_entry(R"({"id":"r","original_job_id":"o","replay_job_id":"n","replayed_at":1,)"
                                           R"("original_result":[1,256]})");
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().kind(), ErrorKind::Json);
  // The extra and namespace are missing too, but the sparse record above reads without them, so
  // the message is the one to be named.
  auto log = redis::decode_log_entry(R"({"id":"l","job_id":"j","task_name":"t","level":"I","logged_at":1})");
  ASSERT_FALSE(log.ok());
  EXPECT_NE(log.error().to_string().find("missing field `message`"), std::string::npos);
}

}  // namespace
}  // namespace drovek
