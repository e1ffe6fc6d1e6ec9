#pragma once
// Applies overload shedding to freshly claimed jobs of the queues that have
// CoDel settings; other queues are never shed.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/scheduler/state.hpp"
#include "core/storage/job.hpp"

namespace drovek::scheduler {

inline constexpr const char* kCodelShedMarker = R"({"codel":true})";

// The jobs that were not shed, in order; the ids of the dead-lettered ones
// are appended to `shed_ids`. A dead-letter move that fails ends the call
// with its error: the caller still owns every claimed job not in `shed_ids`
// and must put them back.
Result<std::vector<Job>> codel_shed(SchedulerState& state, std::vector<Job> jobs, std::int64_t now,
                                    std::vector<std::string>& shed_ids);

}  // namespace drovek::scheduler
