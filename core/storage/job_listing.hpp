#pragma once
// What the job listings take: the filters a page is cut from and the
// position a keyset page continues after. The same on every backend.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/job.hpp"

namespace drovek {

// Each filter given adds one condition; none given lists every job. The two
// text patterns match as literal substrings, and both creation bounds are
// inclusive (milliseconds). Without a namespace every namespace is listed.
struct JobFilter {
  std::optional<JobStatus> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;
  std::optional<std::string> error_like;
  std::optional<std::int64_t> created_after;
  std::optional<std::int64_t> created_before;
  std::optional<std::string> namespace_;
};

// The last row of the previous page: its sort key (a job's created_at, an
// archived job's completed_at, a dead letter's failed_at) and id. A page holds the rows strictly after
// it, newest first, ties broken by id.
struct PagePosition {
  std::int64_t sort_key = 0;
  std::string id;
};

}  // namespace drovek
