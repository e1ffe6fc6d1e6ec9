#pragma once
// The job indexes of a Redis backend checked against the records: every id
// an index holds has its record, in the status the index stands for, and
// every record is in the indexes its status asks for. Each problem is one
// line of the result; a test expects none after every move it makes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/storage/redis/job_codec.hpp"
#include "support/redis_backend.hpp"

namespace drovek::testing {

namespace redis_job_indexes_detail {

inline std::vector<std::string> scan(const RedisBackend& backend, const std::string& pattern) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  do {
    const redis::Reply page = redis_raw(backend, {"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    if (page.elements.size() != 2) break;
    cursor = page.elements[0].text;
    for (const redis::Reply& key : page.elements[1].elements) keys.push_back(key.text);
  } while (cursor != "0");
  return keys;
}

inline std::vector<std::string> members(const RedisBackend& backend, const std::string& key, bool sorted) {
  const redis::Reply reply =
      sorted ? redis_raw(backend, {"ZRANGE", key, "0", "-1"}) : redis_raw(backend, {"SMEMBERS", key});
  std::vector<std::string> out;
  for (const redis::Reply& member : reply.elements) out.push_back(member.text);
  return out;
}

inline std::optional<Job> record(const RedisBackend& backend, const std::string& key) {
  auto job = redis::decode_job(redis_raw(backend, {"GET", key}));
  return job.ok() ? *job : std::nullopt;
}

inline bool is_member(const RedisBackend& backend, const std::string& key, const std::string& id, bool sorted) {
  const redis::Reply reply =
      sorted ? redis_raw(backend, {"ZSCORE", key, id}) : redis_raw(backend, {"SISMEMBER", key, id});
  return sorted ? !reply.is_nil() : reply.integer == 1;
}

}  // namespace redis_job_indexes_detail

inline std::vector<std::string> redis_job_index_problems(const RedisBackend& backend) {
  using namespace redis_job_indexes_detail;
  std::vector<std::string> problems;
  const auto problem = [&](const std::string& what, const std::string& id) { problems.push_back(what + ": " + id); };
  const std::string job_prefix = redis_key(backend, {"job", ""});

  // Records to indexes.
  for (const std::string& key : scan(backend, redis_key_pattern(backend, {"job"}))) {
    const std::string id = key.substr(job_prefix.size());
    if (id.find(':') != std::string::npos) continue;  // an edge set or a wait count
    const auto job = record(backend, key);
    if (!job) {
      problem("unreadable record", id);
      continue;
    }
    if (job->status != JobStatus::Pending && job->status != JobStatus::Running) problem("finished job still live", id);
    if (!is_member(backend, redis::status_set_key(backend, job->status), id, false)) problem("not in its status", id);
    if (!is_member(backend, redis::by_queue_key(backend, job->queue), id, false)) problem("not in its queue", id);
    if (!is_member(backend, redis::by_task_key(backend, job->task_name), id, false)) problem("not in its task", id);
    if (!is_member(backend, redis_key(backend, {"jobs", "all"}), id, true)) problem("not in jobs:all", id);
    if (job->debounce_key &&
        !is_member(backend, redis::debounce_key(backend, job->namespace_, *job->debounce_key), id, true)) {
      problem("not in its debounce set", id);
    }
    if (job->expires_at.has_value() != is_member(backend, redis::expiring_key(backend), id, true)) {
      problem("expiry and expiring index disagree", id);
    }
    if (redis_raw(backend, {"EXISTS", redis::archived_key(backend, id)}).integer == 1) problem("live and archived", id);
    const bool due = is_member(backend, redis::queue_pending_key(backend, job->queue), id, true);
    const bool waiting = redis_raw(backend, {"EXISTS", redis::awaiting_key(backend, id)}).integer == 1;
    if (job->status == JobStatus::Pending && due == waiting) problem("pending, neither or both due and waiting", id);
    if (job->status == JobStatus::Running && (due || waiting)) problem("running, still due or waiting", id);
    if (job->cancel_requested != is_member(backend, redis_key(backend, {"jobs", "cancel_requested"}), id, false) &&
        job->status == JobStatus::Running) {
      problem("cancel flag and set disagree", id);
    }
  }

  // Indexes to records.
  for (const JobStatus status : {JobStatus::Pending, JobStatus::Running, JobStatus::Complete, JobStatus::Failed,
                                 JobStatus::Dead, JobStatus::Cancelled}) {
    for (const std::string& id : members(backend, redis::status_set_key(backend, status), false)) {
      const auto job = record(backend, redis::job_key(backend, id));
      if (!job || job->status != status) problem("status set without its record", id);
    }
    for (const std::string& id : members(backend, redis::archived_status_set_key(backend, status), false)) {
      const auto job = record(backend, redis::archived_key(backend, id));
      if (!job || job->status != status) problem("archived status set without its record", id);
    }
  }
  const auto live_index = [&](const std::string& pattern, bool sorted, const char* what) {
    for (const std::string& key : scan(backend, pattern)) {
      for (const std::string& id : members(backend, key, sorted)) {
        if (!record(backend, redis::job_key(backend, id))) problem(what, id);
      }
    }
  };
  live_index(redis_key_pattern(backend, {"jobs", "by_queue"}), false, "queue index without its record");
  live_index(redis_key_pattern(backend, {"jobs", "by_task"}), false, "task index without its record");
  live_index(redis_key_pattern(backend, {"jobs", "debounce"}), true, "debounce index without its record");
  live_index(redis_key(backend, {"jobs", "all"}), true, "jobs:all without its record");
  live_index(redis::expiring_key(backend), true, "expiring index without its record");
  for (const std::string& key : scan(backend, redis_key_pattern(backend, {"queue"}))) {
    for (const std::string& id : members(backend, key, true)) {
      const auto job = record(backend, redis::job_key(backend, id));
      if (!job || job->status != JobStatus::Pending || redis::queue_pending_key(backend, job->queue) != key) {
        problem("pending set without its Pending record", id);
      }
    }
  }
  for (const std::string& id : members(backend, redis_key(backend, {"jobs", "cancel_requested"}), false)) {
    const auto job = record(backend, redis::job_key(backend, id));
    if (!job || job->status != JobStatus::Running) problem("cancel request of no running job", id);
  }
  return problems;
}

}  // namespace drovek::testing

#define EXPECT_REDIS_JOB_INDEXES_HOLD(backend) \
  EXPECT_EQ(::drovek::testing::redis_job_index_problems(backend), std::vector<std::string>{})
