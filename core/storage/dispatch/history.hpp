#pragma once
// The operator's tools for work that ended badly or long ago: the dead
// letters (pages, removal), replays and their history, and the archive and
// purges by age.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job_listing.hpp"
#include "core/storage/records.hpp"

namespace drovek {

// Newest first by failed_at, without payloads. A namespace confines the
// listing to its entries; none lists every namespace.
Result<std::vector<DeadJobEntry>> storage_dead_letters(const StorageBackend& backend, std::int64_t limit,
                                                       std::int64_t offset,
                                                       const std::optional<std::string>& namespace_);
Result<std::vector<DeadJobEntry>> storage_dead_letters_by_task(const StorageBackend& backend,
                                                               const std::string& task_name, std::int64_t limit,
                                                               std::int64_t offset,
                                                               const std::optional<std::string>& namespace_);
// Ordered by failed_at then id, both descending, after the cursor if given.
Result<std::vector<DeadJobEntry>> storage_dead_letters_after(const StorageBackend& backend, std::int64_t limit,
                                                             const std::optional<PagePosition>& after,
                                                             const std::optional<std::string>& namespace_);
// Whether the entry was there to delete (within the namespace, if given).
Result<bool> storage_delete_dead(const StorageBackend& backend, const std::string& entry_id,
                                 const std::optional<std::string>& namespace_);
// Every namespace's entries of the task; how many went.
Result<std::uint64_t> storage_purge_dead_by_task(const StorageBackend& backend, const std::string& task_name);
// Dead letters failed before the cut-off, whatever their own time-to-live.
Result<std::uint64_t> storage_purge_dead(const StorageBackend& backend, std::int64_t cutoff);

// The job (live or archived, within the namespace) again as a new Pending
// job, with a history record; the new id, none when the job is missing. A
// job set aside without what running it again takes is refused
// (reruns.hpp).
Result<std::optional<std::string>> storage_replay_job(const StorageBackend& backend, const std::string& job_id,
                                                      const std::optional<std::string>& namespace_);
// The job's replays, newest first.
Result<std::vector<ReplayRecord>> storage_get_replay_history(const StorageBackend& backend, const std::string& job_id);

// Finished jobs completed before the cut-off, out of the live table into
// the archive; how many were archived.
Result<std::uint64_t> storage_archive_old_jobs(const StorageBackend& backend, std::int64_t cutoff);
// Archived Complete jobs completed before the cut-off, with their links,
// replay history, errors, logs and metrics; how many jobs went.
Result<std::uint64_t> storage_purge_completed(const StorageBackend& backend, std::int64_t cutoff);

}  // namespace drovek
