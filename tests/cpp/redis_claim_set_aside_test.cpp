// A claim on Redis that meets job records it cannot take: each is set
// aside once, named in an ERROR, out of the live jobs' keys and indexes and
// into the dead letters with its key and why, and the claim takes the
// other jobs of the same call; none is left Running.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/storage/redis/dead_letter_store.hpp"
#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_listings.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/job_stats.hpp"
#include "core/time.hpp"
#include "support/claims.hpp"
#include "support/log_capture.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::redis_new_job;
using testing::redis_raw;
using testing::redis_store;

// Returns the stored text undecoded, so a fault can be edited into it without passing through the
// codec.
std::string record_of(const RedisBackend& backend, const std::string& id) {
  return redis_raw(backend, {"GET", redis::job_key(backend, id)}).text;
}

// Changes the first occurrence only. The ASSERT catches a pattern that no longer matches the
// stored text, which would otherwise leave the record intact and the fault unmade; it returns from
// this helper, not from the calling test.
void replace_in_record(const RedisBackend& backend, const std::string& id, const std::string& from,
                       const std::string& to) {
  std::string record = record_of(backend, id);
  const auto at = record.find(from);
  ASSERT_NE(at, std::string::npos) << record;
  record.replace(at, from.size(), to);
  redis_raw(backend, {"SET", redis::job_key(backend, id), record});
}

// One way to damage a stored job. The make function receives the id of a job already stored and
// queued, and why is a fragment looked for in both the dead letter and the log.
struct Fault {
  const char* name;
  std::function<void(const RedisBackend&, const std::string&)> make;
  // What the reason set aside with the job says.
  const char* why;
};

const Fault kFaults[] = {
    {"not JSON",
     [](const RedisBackend& b, const std::string& id) { redis_raw(b, {"SET", redis::job_key(b, id), "{not json"}); },
     "not JSON"},
    {"a hash for a record",
     [](const RedisBackend& b, const std::string& id) {
       // The string has to be deleted first, because HSET on a key holding a string is refused
       // with a type error.
       redis_raw(b, {"DEL", redis::job_key(b, id)});
       redis_raw(b, {"HSET", redis::job_key(b, id), "id", id});
     },
     "holds a hash"},
    {"another job's id",
     [](const RedisBackend& b, const std::string& id) { replace_in_record(b, id, id, "someone-else"); },
     "names another job: someone-else"},
    {"a member of the wrong type",
     [](const RedisBackend& b, const std::string& id) {
       // The text stays valid JSON, so it is the member's type that must be caught and not the
       // parse.
       replace_in_record(b, id, R"("retry_count":0)", R"("retry_count":"x")");
     },
     "retry_count is not a 32-bit integer"},
    {"a member the claim edits, not where the store writes it",
     [](const RedisBackend& b, const std::string& id) {
       // Removes the member with its trailing comma, which keeps the JSON valid and leaves only
       // the missing member as the fault.
       replace_in_record(b, id, R"("started_at":null,)", "");
     },
     "started_at"},
    {"a payload key gone while the record says it has arguments",
     [](const RedisBackend& b, const std::string& id) { redis_raw(b, {"DEL", redis::payload_key(b, id)}); },
     "is gone, while the record says the job has 3 bytes of arguments"},
    {"a payload key of the wrong type",
     [](const RedisBackend& b, const std::string& id) {
       // As with the record, the old key must go before a hash can take its name.
       redis_raw(b, {"DEL", redis::payload_key(b, id)});
       redis_raw(b, {"HSET", redis::payload_key(b, id), "x", "y"});
     },
     "payload key"},
    // Passes the script's checks; only the worker's decoder refuses it.
    {"a payload byte out of range",
     [](const RedisBackend& b, const std::string& id) {
       // 300 does not fit in a byte, whose largest value is 255, though it is a perfectly good
       // JSON number.
       replace_in_record(b, id, R"("payload":[])", R"("payload":[300])");
     },
     "expected u8"},
};

// Runs the same checks for each fault: damage one job, claim the batch, then follow the bad job
// through the dead letters, archive, counts, live indexes and log.
TEST(RedisClaimSetAside, AnUnreadableRecordIsSetAsideOnceAndTheOtherJobsAreClaimed) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    // Opened inside the loop, since the exact counts below, one dead letter and one dead job,
    // leave no room for what an earlier fault left behind.
    DROVEK_OPEN_REDIS(backend);
    testing::LogCapture log;
    // Without a working capture, the last check, that no ERROR is logged, would pass on an empty
    // log.
    ASSERT_TRUE(log.capturing());
    // Ahead of the good jobs in the queue's order.
    const Job bad = redis_store(backend, redis_new_job("q", 9, 1'000));
    std::vector<std::string> good;
    // Times 1000, 1001 and 1002 fix the order in which the good jobs are claimed, which the
    // comparison with good relies on.
    for (int i = 0; i < 3; ++i) good.push_back(redis_store(backend, redis_new_job("q", 0, 1'000 + i)).id);
    // Damaged only after storing, so the queue and indexes still list the job and the claim is led
    // to it.
    fault.make(backend, bad.id);

    // One bad record must not fail the listing or hide the good jobs. Whether the bad job itself
    // is listed is left unchecked.
    auto listed = redis_list_jobs_filtered(backend, JobFilter{}, 100, 0);
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    for (const std::string& id : good) {
      EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const Job& job) { return job.id == id; })) << id;
    }

    const auto claim = claim_by("w1");
    // Room for 10 while only four jobs are queued, so the batch limit cannot be why a job is
    // missing from the result.
    auto claimed = redis_claim_batch(backend, {"q"}, now_ms(), std::nullopt, 10, {}, claim);
    ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
    std::vector<std::string> ids;
    for (const Job& job : *claimed) ids.push_back(job.id);
    EXPECT_EQ(ids, good);

    const auto dead = redis_dead_letters(backend, 10, 0, std::nullopt);
    ASSERT_TRUE(dead.ok()) << dead.error().to_string();
    ASSERT_EQ(dead->size(), 1u);
    const DeadJobEntry& entry = dead->front();
    EXPECT_EQ(entry.original_job_id, bad.id);
    EXPECT_EQ(entry.queue, "q");
    // Stops here when there is no error text, as the checks below dereference it.
    ASSERT_TRUE(entry.error);
    EXPECT_NE(entry.error->find(fault.why), std::string::npos) << *entry.error;
    EXPECT_NE(entry.error->find(redis::job_key(backend, bad.id)), std::string::npos) << *entry.error;
    // EXISTS counts the keys it finds, so 0 means that both the live record and the execution
    // claim are gone.
    EXPECT_EQ(redis_raw(backend, {"EXISTS", redis::job_key(backend, bad.id),
                                  redis_key(backend, {"exec_claim", bad.id})})
                  .integer,
              0);
    // The job ends Dead in the archive beside its dead letter, so that the
    // counts take it as the dead letters list it.
    const auto archived = redis_get_job(backend, bad.id, std::nullopt);
    // The live record was just shown to be gone, so this read has to be answered from the archive.
    ASSERT_TRUE(archived.ok() && archived->has_value()) << (archived.ok() ? "gone" : archived.error().to_string());
    EXPECT_EQ((*archived)->status, JobStatus::Dead);
    EXPECT_EQ((*archived)->error, entry.error);
    // The creation time has to survive even when the record is "{not json" and cannot supply it.
    EXPECT_EQ((*archived)->created_at, bad.created_at);
    const auto counted = redis_stats(backend, std::nullopt);
    ASSERT_TRUE(counted.ok()) << counted.error().to_string();
    EXPECT_EQ(counted->dead, 1);
    // Absent from Running as well as Pending: a job set aside must not look as if a worker held
    // it.
    for (const JobStatus status : {JobStatus::Pending, JobStatus::Running}) {
      EXPECT_EQ(redis_raw(backend, {"SISMEMBER", redis::status_set_key(backend, status), bad.id}).integer, 0);
    }
    EXPECT_EQ(redis_raw(backend, {"SISMEMBER", redis::by_queue_key(backend, "q"), bad.id}).integer, 0);
    // ZSCORE answers Nil for an id that is not in the set. An entry left here would lead the next
    // claim back to the same job.
    EXPECT_EQ(redis_raw(backend, {"ZSCORE", redis::queue_pending_key(backend, "q", std::nullopt), bad.id}).kind,
              redis::Reply::Kind::Nil);
    EXPECT_EQ(redis_raw(backend, {"ZSCORE", redis_key(backend, {"jobs", "all"}), bad.id}).kind,
              redis::Reply::Kind::Nil);
    {
      const auto records = log.records();
      // Exactly one ERROR may carry both the key and the reason; a second would mean the job was
      // reported twice in one claim.
      EXPECT_EQ(std::count_if(records.begin(), records.end(),
                              [&](const testing::LogCapture::Record& r) {
                                return r.level == log::Level::Error &&
                                       r.message.find(redis::job_key(backend, bad.id)) != std::string::npos &&
                                       r.message.find(fault.why) != std::string::npos;
                              }),
                1);
    }

    // Set aside once: the next claim neither meets it nor names it again.
    log.clear();
    // The good jobs are already claimed and the bad one has left the queue, so this call has to
    // return nothing. The log was cleared first so that the earlier ERROR is not mistaken for a
    // new one.
    claimed = redis_claim_batch(backend, {"q"}, now_ms(), std::nullopt, 10, {}, claim);
    ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
    EXPECT_TRUE(claimed->empty());
    for (const auto& record : log.records()) EXPECT_NE(record.level, log::Level::Error) << record.message;
  }
}

}  // namespace
}  // namespace drovek
