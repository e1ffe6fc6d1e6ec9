// Running again a job that a claim set aside: by a replay, by a retry of its
// dead letter, by the automatic retry. Only the error it was set aside with
// tells what it still holds, so the jobs and entries here are put as a
// claim left them, texts included, in a store of this version or of an
// earlier one.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/dispatch/history.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

class StorageSetAsideReruns : public testing::StorageTest {};

struct SetAsideCase {
  const char* name;
  std::optional<std::string> error;
  // What its dead letter and archived record kept of its arguments.
  Bytes payload;
  // Whether it is refused, for lack of what running it again takes.
  bool refused;
};

const std::vector<SetAsideCase>& set_aside_cases() {
  static const std::vector<SetAsideCase> cases{
      {"redis payload key gone",
       "set aside by a claim: its record drovek:job:a cannot be taken: its payload key drovek:job:a:payload is gone, "
       "while the record says the job has 20 bytes of arguments",
       {},
       true},
      {"redis payload key of another type",
       "set aside by a claim: its record drovek:job:a cannot be taken: its payload key drovek:job:a:payload holds a "
       "hash, not a string",
       {},
       true},
      {"redis record not JSON",
       "set aside by a claim: its record drovek:job:a cannot be taken: not JSON: Expected object key string but "
       "found invalid token at character 2",
       {1, 2, 3},
       true},
      {"redis record gone", "set aside by a claim: its record drovek:job:a cannot be taken: it is gone", {1, 2, 3},
       true},
      // The record read, but for one member.
      {"redis record of a member of the wrong type",
       "set aside by a claim: its record drovek:job:a cannot be taken: its priority is not a 32-bit integer",
       {1, 2, 3},
       true},
      {"postgres row not sent",
       "set aside by a claim: its row cannot be read back (its payload and result are left out of this entry): "
       "ERROR:  invalid memory alloc request size 1076887552 (SQLSTATE XX000)",
       {},
       true},
      // Read whole by its rowid: its arguments and settings stand.
      {"sqlite row of a mistyped value", "set aside by a claim: its status is stored as text", {1, 2, 3}, false},
      // An empty payload is a call without arguments.
      {"a call without arguments that failed", "boom", {}, false},
      {"a call without arguments and without error", std::nullopt, {}, false},
  };
  return cases;
}

std::string job_of(std::size_t i) { return "job-" + std::to_string(i); }
std::string entry_of(std::size_t i) { return "entry-" + std::to_string(i); }

// Each job Dead in the archive beside its dead letter, as a claim that set
// it aside leaves it (the others as a failure leaves them).
void put_set_aside(testing::StoreProbe& probe) {
  const auto& cases = set_aside_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    testing::JobSeed seed;
    seed.place = testing::JobPlace::Archived;
    seed.id = job_of(i);
    seed.status = JobStatus::Dead;
    seed.completed_at = 1;
    seed.error = cases[i].error;
    seed.payload = cases[i].payload;
    probe.put_job(seed);
    probe.put_dead_letter(DeadJobEntry{entry_of(i), job_of(i), "q", "t", cases[i].payload, cases[i].error, 0,
                                       static_cast<std::int64_t>(i) + 1, std::nullopt, std::nullopt, 0, 0, 0,
                                       std::nullopt, std::nullopt, 0});
  }
}

TEST_P(StorageSetAsideReruns, AJobSetAsideWithoutItsArgumentsOrARecordThatReadsIsNeverRunAgain) {
  put_set_aside(probe());
  const auto& cases = set_aside_cases();

  // The automatic retry leaves them out, so that they take no place in its
  // page; the others it offers, oldest first.
  auto offered = storage_list_dead_for_auto_retry(backend(), 1000, 1, std::nullopt, {"q"}, 50);
  ASSERT_TRUE(offered.ok()) << offered.error().to_string();
  std::vector<std::string> offered_ids;
  for (const DeadJobEntry& entry : *offered) offered_ids.push_back(entry.id);
  std::vector<std::string> runnable;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].refused) runnable.push_back(entry_of(i));
  }
  EXPECT_EQ(offered_ids, runnable);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SetAsideCase& c = cases[i];
    SCOPED_TRACE(c.name);
    auto replayed = storage_replay_job(backend(), job_of(i), std::nullopt);
    auto retried = storage_retry_dead(backend(), entry_of(i), std::nullopt);
    if (c.refused) {
      // Told what the set-aside found, in its own words.
      ASSERT_FALSE(replayed.ok());
      EXPECT_EQ(replayed.error().to_string(), "job " + job_of(i) + " cannot be run again: it was " + *c.error);
      ASSERT_FALSE(retried.ok());
      EXPECT_EQ(retried.error().to_string(),
                "dead letter " + entry_of(i) + " of job " + job_of(i) + " cannot be run again: it was " + *c.error);
      // Both stay as they were, for an operator to look at.
      const Job kept = get(job_of(i));
      EXPECT_EQ(kept.status, JobStatus::Dead);
      EXPECT_EQ(kept.error, c.error);
      continue;
    }
    ASSERT_TRUE(replayed.ok() && replayed->has_value()) << (replayed.ok() ? "" : replayed.error().to_string());
    EXPECT_EQ(get(**replayed).payload, c.payload);
    ASSERT_TRUE(retried.ok()) << retried.error().to_string();
    EXPECT_EQ(get(*retried).payload, c.payload);
  }

  std::vector<std::string> entries_left;
  for (const DeadJobEntry& entry : probe().dead_letters()) entries_left.push_back(entry.id);
  std::sort(entries_left.begin(), entries_left.end());
  std::vector<std::string> refused;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].refused) refused.push_back(entry_of(i));
  }
  EXPECT_EQ(entries_left, refused);
  // A replay and a retry of each job that runs again, nothing of the others.
  EXPECT_EQ(probe().jobs(testing::JobPlace::Live).size(), 2 * runnable.size());
}

DROVEK_STORAGE_SUITE(StorageSetAsideReruns);

}  // namespace
}  // namespace drovek
