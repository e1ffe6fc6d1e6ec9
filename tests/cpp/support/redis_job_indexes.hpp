#pragma once
// The job indexes of a Redis backend checked against the records: every id
// an index holds has its record, in the status the index stands for, and
// every record is in the indexes its status asks for, and every payload or
// result key belongs to a record that is still there. Each problem is one
// line of the result; a test expects none after every move it makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/redis/backend.hpp"

namespace drovek::testing {

std::vector<std::string> redis_job_index_problems(const RedisBackend& backend);

}  // namespace drovek::testing

#define EXPECT_REDIS_JOB_INDEXES_HOLD(backend) \
  EXPECT_EQ(::drovek::testing::redis_job_index_problems(backend), std::vector<std::string>{})
