// The end of a run: each outcome is one call that writes the job's move
// together with its execution claim's release, its task metric and, for a
// failure, its attempt error, all or nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "core/uuid.hpp"
#include "support/claims.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::JobErrorRow;
using testing::JobPlace;
using testing::MetricRow;
using testing::new_job;

// A well-formed id that no test stores, so it stands for a job that is gone.
constexpr const char* kUnknownJob = "01890000-0000-7000-8000-000000000000";

// Supplies jobs whose execution claim is already held, so that an outcome has something to
// release, and readers for the rows an outcome leaves behind.
class StorageOutcomes : public testing::StorageTest {
 protected:
  // A job of `queue` as a worker runs it: Running, its execution claim
  // held by "w1".
  Job running(const std::string& queue, const std::optional<std::string>& namespace_ = std::nullopt,
              const std::optional<std::string>& metadata = std::nullopt) {
    NewJob request = new_job(queue);
    request.namespace_ = namespace_;
    request.metadata = metadata;
    const Job job = store(request);
    // The queue must hold no other claimable job of this namespace, or the claim would take that
    // one instead.
    EXPECT_EQ(claim(queue, namespace_).id, job.id);
    EXPECT_TRUE(*storage_claim_execution(backend(), job.id, claim_by("w1")));
    // Read again after the claim, because the record returned by store predates the move to
    // Running.
    return get(job.id);
  }
  Job waiting_on(const Job& job) {
    // A queue of its own keeps the dependent away from the claims made by running, and lets a test
    // refuse writes for dependents by queue name.
    NewJob request = new_job("waiting");
    request.depends_on = {job.id};
    return store(request);
  }
  // The number is what the attempt error must show, and the final 7 is the wall time that the
  // metric must repeat.
  static FailedAttempt attempt(const std::string& job_id, std::int32_t number = 2) {
    return FailedAttempt{job_id, "task", "boom", number, 7};
  }
  // "job_id attempt error" for every attempt error written.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const JobErrorRow& row : probe().job_errors())
      out.push_back(row.job_id + " " + std::to_string(row.attempt) + " " + row.error);
    return out;
  }
};

TEST_P(StorageOutcomes, ARetryOfAJobThatIsGoneStillStoresItsAttempt) {
  // An execution claim can be held without a job record; taking one here lets the test see that
  // the failure still releases it.
  ASSERT_TRUE(*storage_claim_execution(backend(), kUnknownJob, claim_by("w1")));
  auto stored = storage_fail_attempt(backend(), attempt(kUnknownJob, 1), RetryAt{now_ms()}, std::nullopt);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  // The call succeeds although there was nothing to move; the caller learns that from the missing
  // job and from retried being false.
  EXPECT_FALSE(stored->retried);
  EXPECT_FALSE(stored->job.has_value());
  EXPECT_TRUE(probe().jobs(JobPlace::Live).empty());
  EXPECT_TRUE(probe().claims().empty());
  EXPECT_EQ(errors(), std::vector<std::string>{std::string(kUnknownJob) + " 1 boom"});
  EXPECT_EQ(metrics_of(kUnknownJob).size(), 1u);
}

// A failure stored by a scheduler of another namespace neither writes the
// job's attempt error nor moves it; the job's own namespace does both.
TEST_P(StorageOutcomes, AttemptErrorsAreWrittenOnlyWhereTheJobIsVisible) {
  for (const AfterFailure& after : {AfterFailure{RetryAt{1}}, AfterFailure{DeadLetterMove{}}}) {
    const bool retry = std::holds_alternative<RetryAt>(after);
    SCOPED_TRACE(retry ? "retry" : "dead letter");
    // The loop needs a fresh store, since the second round expects no errors and no dead letters
    // before its own outcome.
    open_fresh_store();
    const Job job = running("e", "ns");

    auto foreign = storage_fail_attempt(backend(), attempt(job.id, 1), after, "other");
    // A foreign namespace is answered as success without a job, unlike a completion, which fails
    // with "job not found".
    ASSERT_TRUE(foreign.ok()) << foreign.error().to_string();
    EXPECT_FALSE(foreign->job.has_value());
    EXPECT_FALSE(foreign->retried);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(get(job.id).status, JobStatus::Running);
    EXPECT_EQ(get(job.id).retry_count, 0);
    EXPECT_TRUE(probe().dead_letters().empty());

    // The same attempt stored under the right namespace must still take full effect, so the
    // foreign call cannot have used it up.
    auto own = storage_fail_attempt(backend(), attempt(job.id, 1), after, "ns");
    ASSERT_TRUE(own.ok()) << own.error().to_string();
    ASSERT_TRUE(own->job.has_value());
    EXPECT_EQ(own->retried, retry);
    EXPECT_EQ(errors(), std::vector<std::string>{job.id + " 1 boom"});
    EXPECT_EQ(get(job.id).status, retry ? JobStatus::Pending : JobStatus::Dead);
    EXPECT_EQ(probe().dead_letters().size(), retry ? 0u : 1u);
  }
}

// The marker stands in for the job's metadata in the entry; the count of
// earlier dead-letter retries still comes from the job's own metadata.
TEST_P(StorageOutcomes, ADeadLetterEntryCarriesTheMarkerInPlaceOfTheJobsMetadata) {
  const std::string metadata = R"({"__dlq_retry_count":3,"k":1})";
  // With a marker the entry holds the marker alone; without one the metadata is carried over
  // unchanged. The retry count must be 3 both times.
  const struct {
    std::optional<std::string> marker;
    std::string entry_metadata;
  } cases[] = {
      {"retry_budget_exhausted", "retry_budget_exhausted"},
      {std::nullopt, metadata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker.value_or("no marker"));
    open_fresh_store();
    const Job job = running("d", std::nullopt, metadata);
    auto stored = storage_fail_attempt(backend(), attempt(job.id), DeadLetterMove{c.marker}, std::nullopt);
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    ASSERT_TRUE(stored->job.has_value());
    // The returned job is the record as it stood before the move, still Running, while a fresh
    // read further down shows it Dead.
    EXPECT_EQ(stored->job->status, JobStatus::Running);
    const auto entries = probe().dead_letters();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].metadata, c.entry_metadata);
    EXPECT_EQ(entries[0].dlq_retry_count, 3);
    EXPECT_EQ(entries[0].error, "boom");
    EXPECT_EQ(get(job.id).status, JobStatus::Dead);
  }
}

// A late failure of a job that completed meanwhile must not put a completed
// job into the dead letters.
TEST_P(StorageOutcomes, AJobAlreadyArchivedIsNotDeadLettered) {
  const Job job = running("late");
  // The completion satisfies this dependent. If the late failure still cascaded, it would end
  // Cancelled instead of Pending.
  const Job dependent = waiting_on(job);
  ASSERT_TRUE(storage_complete_jobs(backend(), {{job.id, "task", std::nullopt, 1}}, std::nullopt).ok());
  auto stored = storage_fail_attempt(backend(), attempt(job.id), DeadLetterMove{}, std::nullopt);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  ASSERT_TRUE(stored->job.has_value());
  // The answer is the archived record, so a caller can tell from its status that the job had
  // already finished.
  EXPECT_EQ(stored->job->status, JobStatus::Complete);
  EXPECT_TRUE(probe().dead_letters().empty());
  EXPECT_EQ(get(job.id).status, JobStatus::Complete);
  EXPECT_EQ(get(dependent.id).status, JobStatus::Pending);
}

TEST_P(StorageOutcomes, ARunStoppedOnRequestEndsCancelledWithItsDependents) {
  const Job job = running("stop");
  const Job dependent = waiting_on(job);
  auto cancelled = storage_cancel_run(backend(), CancelledRun{job.id, "task", 9}, std::nullopt);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().to_string();
  ASSERT_TRUE(cancelled->has_value());
  // The first dereference opens the result and the second the optional job inside it, which is why
  // both were asserted above.
  const Job& returned = **cancelled;
  EXPECT_EQ(returned.status, JobStatus::Cancelled);
  EXPECT_EQ(returned.error, "cancelled by request");
  EXPECT_TRUE(returned.completed_at.has_value());
  EXPECT_FALSE(is_live(job.id));
  // Unlike a dead-letter move, a cancelled run returns the record after the move, equal to what a
  // later read gives.
  EXPECT_EQ(returned, get(job.id));
  EXPECT_EQ(get(dependent.id).status, JobStatus::Cancelled);
  // The text names the job that caused the cascade and says "cancelled", where a dead-lettered
  // dependency says "failed".
  EXPECT_EQ(get(dependent.id).error, "dependency cancelled: " + job.id);
  EXPECT_TRUE(probe().claims().empty());
  const auto metrics = metrics_of(job.id);
  ASSERT_EQ(metrics.size(), 1u);
  for (const MetricRow& metric : metrics) {
    EXPECT_FALSE(metric.succeeded);
    EXPECT_EQ(metric.wall_time_ns, 9);
  }

  // With no such job there is nothing to cancel and no job comes back, yet the run took place and
  // its metric is still written.
  auto gone = storage_cancel_run(backend(), CancelledRun{kUnknownJob, "task", 3}, std::nullopt);
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(metrics_of(kUnknownJob).size(), 1u);
}

TEST_P(StorageOutcomes, ASingleCompletionIsTheCompletionOfOneJob) {
  const Job job = running("single", "a");
  // The wrong namespace makes the job invisible to this call, so it fails as not found and must
  // change nothing.
  auto elsewhere = storage_complete_jobs(backend(), {{job.id, "task", Bytes{7}, 11}}, "b");
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().to_string(), "job not found: " + job.id);
  EXPECT_TRUE(is_live(job.id));
  // The claim is still held. Had the refused call released it, the job would be Running with no
  // claim behind it.
  EXPECT_EQ(probe().claims().size(), 1u);

  ASSERT_TRUE(storage_complete_jobs(backend(), {{job.id, "task", Bytes{7}, 11}}, "a").ok());
  EXPECT_FALSE(is_live(job.id));
  const Job done = get(job.id);
  EXPECT_EQ(done.status, JobStatus::Complete);
  EXPECT_EQ(done.result, Bytes{7});
  EXPECT_TRUE(done.completed_at.has_value());
  EXPECT_TRUE(probe().claims().empty());
  const auto metrics = metrics_of(job.id);
  ASSERT_EQ(metrics.size(), 1u);
  for (const MetricRow& metric : metrics) {
    EXPECT_TRUE(metric.succeeded);
    EXPECT_EQ(metric.wall_time_ns, 11);
    EXPECT_EQ(metric.namespace_, "a");
  }
}

// Each outcome appends a metric of its own, stamped when it was stored.
TEST_P(StorageOutcomes, EveryOutcomeAppendsOneMetric) {
  // Taken before the first outcome, so it is a lower bound for the instants stamped on the
  // metrics.
  const std::int64_t before = now_ms();
  const Job completed = running("m", "ns");
  const Job retried = running("m");
  const Job dead = running("m");
  const Job stopped = running("m");
  ASSERT_TRUE(storage_complete_jobs(backend(), {{completed.id, "t", std::nullopt, 1500}}, std::nullopt).ok());
  ASSERT_TRUE(storage_fail_attempt(backend(), attempt(retried.id), RetryAt{1}, std::nullopt).ok());
  ASSERT_TRUE(storage_fail_attempt(backend(), attempt(dead.id), DeadLetterMove{}, std::nullopt).ok());
  ASSERT_TRUE(storage_cancel_run(backend(), CancelledRun{stopped.id, "t", 3}, std::nullopt).ok());

  const auto metrics = probe().metrics();
  ASSERT_EQ(metrics.size(), 4u);
  std::set<std::string> ids;
  for (const MetricRow& metric : metrics) {
    ids.insert(metric.id);
    EXPECT_GE(metric.recorded_at, before);
    EXPECT_EQ(metric.memory_bytes, 0);
    // One comparison covers the four rows: true for the completed job, false for the retried, dead
    // and cancelled ones.
    EXPECT_EQ(metric.succeeded, metric.job_id == completed.id) << metric.job_id;
  }
  // The outcomes were given no ids here, and their metrics must still end up with four different
  // ones.
  EXPECT_EQ(ids.size(), 4u);
  // The completion was stored without a namespace, so this value comes from the job itself.
  EXPECT_EQ(metrics_of(completed.id)[0].namespace_, "ns");
  EXPECT_EQ(metrics_of(completed.id)[0].wall_time_ns, 1500);
  EXPECT_EQ(metrics_of(retried.id)[0].namespace_, std::nullopt);
}

TEST_P(StorageOutcomes, ShedJobIsDeadLetteredAndItsClaimReleased) {
  const Job job = running("shed");
  // This call takes the job record instead of an attempt. Its last argument becomes the metadata
  // of the dead-letter entry.
  ASSERT_TRUE(storage_fail_job(backend(), job, "shed", R"({"shed":"codel"})").ok());
  EXPECT_TRUE(probe().claims().empty());
  EXPECT_EQ(get(job.id).status, JobStatus::Dead);
  ASSERT_EQ(probe().dead_letters().size(), 1u);
  EXPECT_EQ(probe().dead_letters()[0].metadata, R"({"shed":"codel"})");
}

// What a store holds after the four kinds of outcome, each job and its
// dependent named by its part, so that two stores can be compared.
struct OutcomeRows {
  // Rows are kept as text with part names in place of ids, because two stores give the same part
  // different ids.
  std::vector<std::string> jobs, attempt_errors, dead_letters, metrics;
  std::size_t claims = 0;
  bool operator==(const OutcomeRows&) const = default;
};

TEST_P(StorageOutcomes, OutcomesStoredTogetherLeaveTheRowsOfOutcomesStoredOneByOne) {
  // Fixed once for both runs, so the retried job is due at the same instant in each.
  const std::int64_t retry_at = now_ms() + 60'000;
  const std::vector<std::string> parts{"completed", "retried", "dead", "cancelled"};
  // Runs the same four outcomes on a new store, either as one batch or call by call, and returns
  // what was left there.
  const auto store_all = [&](bool together) {
    open_fresh_store();
    std::map<std::string, std::string> part_of;
    std::vector<Job> jobs;
    for (const std::string& part : parts) {
      // The part name doubles as the queue name, so each claim finds its own job.
      jobs.push_back(running(part));
      part_of[jobs.back().id] = part;
      part_of[waiting_on(jobs.back()).id] = part + "'s dependent";
    }
    OutcomeBatch batch;
    batch.successes.push_back({jobs[0].id, "task", Bytes{4, 2}, 5});
    batch.failures.push_back({attempt(jobs[1].id), RetryAt{retry_at}});
    batch.failures.push_back({attempt(jobs[2].id), DeadLetterMove{}});
    batch.cancels.push_back({jobs[3].id, "task", 6});
    if (together) {
      const OutcomesStored stored = storage_store_outcomes(backend(), batch, std::nullopt);
      // No grouped error means the batch went through as one group. Without this check the
      // comparison could pass on a batch that had fallen back to storing outcomes singly.
      EXPECT_FALSE(stored.grouped_error.has_value());
      EXPECT_TRUE(stored.successes.at(0).ok());
      EXPECT_TRUE(stored.failures.at(0).ok() && stored.failures[0]->retried);
      EXPECT_TRUE(stored.failures.at(1).ok() && stored.failures[1]->job.has_value());
      EXPECT_TRUE(stored.cancels.at(0).ok() && stored.cancels[0]->has_value());
    } else {
      // Uses the entries of the same batch, so the two runs differ in nothing but how the outcomes
      // are handed over.
      EXPECT_TRUE(storage_complete_jobs(backend(), batch.successes, std::nullopt).ok());
      for (const DecidedFailure& f : batch.failures) {
        EXPECT_TRUE(storage_fail_attempt(backend(), f.attempt, f.after, std::nullopt).ok());
      }
      EXPECT_TRUE(storage_cancel_run(backend(), batch.cancels[0], std::nullopt).ok());
    }
    // Ids name parts in errors ("dependency failed: <id>").
    const auto named = [&](std::string text) {
      for (const auto& [id, part] : part_of) {
        // Replaces repeated occurrences too, and ends because the part names put in contain no id.
        // "dependency failed: <id>" becomes "dependency failed: dead".
        for (std::size_t at; (at = text.find(id)) != std::string::npos;) text.replace(at, id.size(), part);
      }
      return text;
    };
    OutcomeRows rows;
    for (const auto& [id, part] : part_of) {
      const Job job = get(id);
      // The due field says whether the job is scheduled at retry_at instead of printing the
      // instant, so no clock reading enters the text.
      rows.jobs.push_back(fmt::format("{}: status {} retries {} error {} result {} due {} live {}", part,
                                      static_cast<int>(job.status), job.retry_count, named(job.error.value_or("-")),
                                      job.result ? job.result->size() : 0, job.scheduled_at == retry_at,
                                      is_live(id)));
    }
    for (const JobErrorRow& row : probe().job_errors()) rows.attempt_errors.push_back(part_of[row.job_id] + " " + row.error);
    for (const auto& entry : probe().dead_letters()) rows.dead_letters.push_back(part_of[entry.original_job_id]);
    for (const MetricRow& metric : probe().metrics()) {
      rows.metrics.push_back(fmt::format("{} {} {}", part_of[metric.job_id], metric.succeeded, metric.wall_time_ns));
    }
    // The jobs were visited in the order of their ids, which differ between the runs, so the lists
    // compare equal only after sorting.
    for (auto* list : {&rows.jobs, &rows.attempt_errors, &rows.dead_letters, &rows.metrics}) {
      std::sort(list->begin(), list->end());
    }
    rows.claims = probe().claims().size();
    return rows;
  };
  const OutcomeRows together = store_all(true);
  const OutcomeRows one_by_one = store_all(false);
  EXPECT_EQ(together.jobs, one_by_one.jobs);
  EXPECT_EQ(together.attempt_errors, one_by_one.attempt_errors);
  EXPECT_EQ(together.dead_letters, one_by_one.dead_letters);
  EXPECT_EQ(together.metrics, one_by_one.metrics);
  EXPECT_EQ(together.claims, 0u);
  EXPECT_EQ(one_by_one.claims, 0u);
  // The comparison holds what each outcome did, not merely that both agree.
  EXPECT_EQ(together.dead_letters, std::vector<std::string>{"dead"});
  EXPECT_EQ(together.metrics.size(), 4u);
  // Four jobs and one dependent for each of them.
  EXPECT_EQ(together.jobs.size(), 8u);
}

// An outcome stored again under the id it was first given (the reply of
// the first try was lost) finds that try's write: it answers as the first
// try did and writes nothing more, alone or in a batch, whatever the kind.
// A completion under another id finds the job finished by someone else.
TEST_P(StorageOutcomes, AnOutcomeStoredAgainUnderItsIdFindsItsEarlierWrite) {
  const std::int64_t retry_at = now_ms() + 60'000;
  // Each stores the outcome of `job` under `id`, alone or in a batch, and
  // says what it answered.
  using Store = std::function<std::string(const Job& job, const std::string& id, bool batched)>;
  // Turns the answer into text, so that the first try and its repeats can be compared as strings
  // whatever the outcome kind.
  const auto described = [](const Result<FailureStored>& stored) -> std::string {
    if (!stored.ok()) return stored.error().to_string();
    return fmt::format("retried {} queue {}", stored->retried, stored->job ? stored->job->queue : "-");
  };
  const struct {
    const char* kind;
    Store store;
    std::string answer;  // of the first try
  } cases[] = {
      {"completed",
       [&](const Job& job, const std::string& id, bool batched) -> std::string {
         // The last field is the outcome's id; passing the same one again is what marks a repeat.
         const JobSuccess success{job.id, "task", Bytes{4, 2}, 5, id};
         // The batch lists successes, failures and cancelled runs in that order, so the kinds not
         // under test are left empty.
         const Status done = batched
                                 ? storage_store_outcomes(backend(), {{success}, {}, {}}, std::nullopt).successes.at(0)
                                 : storage_complete_jobs(backend(), {success}, std::nullopt);
         return done.ok() ? "stored" : done.error().to_string();
       },
       "stored"},
      {"retried",
       [&](const Job& job, const std::string& id, bool batched) {
         const DecidedFailure failure{{job.id, "task", "boom", 0, 7, id}, RetryAt{retry_at}};
         return described(batched ? storage_store_outcomes(backend(), {{}, {failure}, {}}, std::nullopt).failures.at(0)
                                  : storage_fail_attempt(backend(), failure.attempt, failure.after, std::nullopt));
       },
       "retried true queue q"},
      {"dead",
       [&](const Job& job, const std::string& id, bool batched) {
         // Differs from the retried case in the decision alone, so retried is false in the answer
         // while the job still comes back with its queue.
         const DecidedFailure failure{{job.id, "task", "boom", 0, 7, id}, DeadLetterMove{}};
         return described(batched ? storage_store_outcomes(backend(), {{}, {failure}, {}}, std::nullopt).failures.at(0)
                                  : storage_fail_attempt(backend(), failure.attempt, failure.after, std::nullopt));
       },
       "retried false queue q"},
      {"cancelled",
       [&](const Job& job, const std::string& id, bool batched) -> std::string {
         const CancelledRun run{job.id, "task", 6, id};
         const auto stored = batched ? storage_store_outcomes(backend(), {{}, {}, {run}}, std::nullopt).cancels.at(0)
                                     : storage_cancel_run(backend(), run, std::nullopt);
         if (!stored.ok()) return stored.error().to_string();
         // "gone" stands for an answer without a job; a repeat must not give it, although the job
         // has already left the live place.
         return *stored ? std::string(job_status_name((*stored)->status)) : "gone";
       },
       "Cancelled"},
  };
  // What the store holds of the job and of a dependent that also waits on
  // another job still running.
  struct Held {
    // Whole records are held, so a repeat that raised a retry count or moved an instant would show
    // even with the status unchanged.
    Job job, dependent;
    std::vector<std::string> attempt_errors;
    std::size_t dead_letters = 0, metrics = 0, claims = 0;
    bool operator==(const Held&) const = default;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    open_fresh_store();
    const Job job = running("q");
    // Stays running throughout and keeps one dependency of the dependent open.
    const Job other = running("q");
    NewJob request = new_job("waiting");
    request.depends_on = {job.id, other.id};
    const Job dependent = store(request);
    const auto held = [&] {
      return Held{get(job.id), get(dependent.id), errors(), probe().dead_letters().size(),
                  metrics_of(job.id).size(), probe().claims().size()};
    };
    // One id serves the first try and both repeats; a new id in each try would make them separate
    // outcomes.
    const std::string id = uuid_v7();
    const std::string first = c.store(job, id, false);
    EXPECT_EQ(first, c.answer);
    const Held after_first = held();
    EXPECT_EQ(after_first.metrics, 1u);
    // The repeats run on the same store, first alone and then in a batch, and both are compared
    // with the state after the first try.
    for (const bool batched : {false, true}) {
      EXPECT_EQ(c.store(job, id, batched), first) << "batched " << batched;
      EXPECT_TRUE(held() == after_first) << "batched " << batched;
    }
    // The dependent still waits for the other job: nothing released it twice.
    auto claimed = storage_claim_next(backend(), {"waiting"}, now_ms(), std::nullopt, {});
    ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
    // The completed kind depends on this most: it settles one of two dependencies, and counting a
    // repeat as the second would make the dependent claimable while the other job still runs.
    EXPECT_FALSE(claimed->has_value());
  }

  open_fresh_store();
  const Job job = running("q");
  // Index 0 is the "completed" case, so that entry must stay first in the table.
  ASSERT_TRUE(cases[0].store(job, uuid_v7(), false) == "stored");
  EXPECT_EQ(cases[0].store(job, uuid_v7(), false), "job not found: " + job.id);
  // The refused second completion must not add a metric beside the first one.
  EXPECT_EQ(metrics_of(job.id).size(), 1u);
}

// One outcome that cannot be stored does not keep the others from being
// stored: the batch is then stored outcome by outcome.
TEST_P(StorageOutcomes, AnOutcomeThatCannotBeStoredLeavesTheOthersStored) {
  const Job retried = running("r");
  const Job completed = running("c");
  OutcomeBatch batch;
  // Placed first, so the entries after it show that one failure does not stop the rest.
  batch.successes.push_back({kUnknownJob, "task", std::nullopt, 1});
  batch.successes.push_back({completed.id, "task", std::nullopt, 1});
  batch.failures.push_back({attempt(retried.id), RetryAt{now_ms()}});
  const OutcomesStored stored = storage_store_outcomes(backend(), batch, std::nullopt);
  ASSERT_TRUE(stored.grouped_error.has_value());
  // The grouped error tells why the batch could not be stored as one; the results below tell how
  // each outcome fared on its own.
  EXPECT_EQ(stored.grouped_error->to_string(), std::string("job not found: ") + kUnknownJob);
  ASSERT_EQ(stored.successes.size(), 2u);
  // Results keep the positions of the batch, so index 0 is the unknown job and index 1 the
  // completed one.
  EXPECT_FALSE(stored.successes[0].ok());
  EXPECT_TRUE(stored.successes[1].ok());
  ASSERT_TRUE(stored.failures.at(0).ok());
  EXPECT_TRUE(stored.failures[0]->retried);
  EXPECT_EQ(get(completed.id).status, JobStatus::Complete);
  EXPECT_EQ(get(retried.id).status, JobStatus::Pending);
  // Exactly one attempt error: the group that was given up left nothing behind for the single
  // store to duplicate.
  EXPECT_EQ(errors(), std::vector<std::string>{retried.id + " 2 boom"});
}

DROVEK_STORAGE_SUITE(StorageOutcomes);

// What an outcome whose write is refused leaves, on the SQL stores, which
// can refuse one.
class StorageOutcomesUndo : public StorageOutcomes {};

// A step that fails late undoes the steps before it: the claim stays held,
// no attempt error or metric is left, and the job is neither put back nor
// dead-lettered, so the failure can be stored again whole.
TEST_P(StorageOutcomesUndo, AFailedAttemptIsStoredWholeOrNotAtAll) {
  const std::int64_t retry_at = now_ms() + 60'000;
  struct Case {
    const char* what;
    AfterFailure after;
    // Makes one step after the claim's release and the attempt error fail.
    std::function<testing::Fault(testing::WriteRefusals&)> refuse;
  };
  // A refused metric is tried with both decisions. The third case fails in the cascade, where the
  // write that breaks belongs to another job than the one being stored.
  const std::vector<Case> cases{
      {"retry, metric refused", RetryAt{retry_at},
       [](testing::WriteRefusals& p) { return p.refuse_writing(testing::Records::TaskMetrics); }},
      {"dead letter, metric refused", DeadLetterMove{},
       [](testing::WriteRefusals& p) { return p.refuse_writing(testing::Records::TaskMetrics); }},
      {"dead letter, dependent's cancellation refused", DeadLetterMove{},
       [](testing::WriteRefusals& p) { return p.refuse_archiving_in_queue("waiting"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_fresh_store();
    const Job job = running("work");
    const Job dependent = waiting_on(job);
    {
      // The refusal is tied to this scope; once the block ends, writes go through again and the
      // second try below can succeed.
      const testing::Fault refused = c.refuse(refusals());
      EXPECT_FALSE(storage_fail_attempt(backend(), attempt(job.id), c.after, std::nullopt).ok());
    }
    const Job untouched = get(job.id);
    EXPECT_EQ(untouched.status, JobStatus::Running);
    EXPECT_EQ(untouched.retry_count, 0);
    ASSERT_EQ(probe().claims().size(), 1u);
    // Still the original holder, so the release was undone and the worker keeps its right to the
    // job.
    EXPECT_EQ(probe().claims()[0].worker_id, "w1");
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(probe().metrics().empty());
    EXPECT_TRUE(probe().dead_letters().empty());
    // In the third case this is the very job whose cancellation was refused, so it must still be
    // waiting.
    EXPECT_EQ(get(dependent.id).status, JobStatus::Pending);

    // Exactly the same call as the refused one, which shows that the failure left nothing in the
    // way of a repeat.
    auto stored = storage_fail_attempt(backend(), attempt(job.id), c.after, std::nullopt);
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    ASSERT_TRUE(stored->job.has_value());
    EXPECT_EQ(stored->job->id, job.id);
    EXPECT_TRUE(probe().claims().empty());
    // One row and not two: the error written during the refused try is gone.
    EXPECT_EQ(errors(), std::vector<std::string>{job.id + " 2 boom"});
    const auto metrics = metrics_of(job.id);
    ASSERT_EQ(metrics.size(), 1u);
    for (const MetricRow& metric : metrics) {
      EXPECT_FALSE(metric.succeeded);
      EXPECT_EQ(metric.wall_time_ns, 7);
    }
    const Job after = get(job.id);
    if (std::holds_alternative<RetryAt>(c.after)) {
      EXPECT_TRUE(stored->retried);
      EXPECT_EQ(after.status, JobStatus::Pending);
      // The count rises from the job's own 0, not from the attempt number 2 that was passed in.
      EXPECT_EQ(after.retry_count, 1);
      EXPECT_EQ(after.scheduled_at, retry_at);
      EXPECT_TRUE(probe().dead_letters().empty());
      // A retry settles nothing for the dependent, which goes on waiting for the job.
      EXPECT_EQ(get(dependent.id).status, JobStatus::Pending);
    } else {
      EXPECT_EQ(after.status, JobStatus::Dead);
      EXPECT_EQ(after.error, "boom");
      ASSERT_EQ(probe().dead_letters().size(), 1u);
      EXPECT_EQ(probe().dead_letters()[0].original_job_id, job.id);
      // The cascade refused in the third case now goes through together with the dead letter.
      EXPECT_EQ(get(dependent.id).status, JobStatus::Cancelled);
      EXPECT_EQ(get(dependent.id).error, "dependency failed: " + job.id);
    }
  }
}

DROVEK_SQL_ONLY_STORAGE_SUITE(StorageOutcomesUndo);

}  // namespace
}  // namespace drovek
