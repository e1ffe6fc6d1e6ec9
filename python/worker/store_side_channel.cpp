/*
 * Stores what prefork children report by turning each report into one storage call. Both kinds of
 * report end the same way: a failed Status becomes a warning and the call returns normally, so the
 * caller never learns of it. Progress is written under the claim this process holds for the job,
 * while log lines are written without one.
 */
#include "python/worker/store_side_channel.hpp"

#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/task_records.hpp"
#include "python/worker/claims_held_here.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker::prefork";

class StoreSideChannel final : public worker::SideChannel {
 public:
  StoreSideChannel(StorageBackend backend, std::optional<std::string> namespace_)
      : backend_(std::move(backend)), namespace_(std::move(namespace_)) {}

  // Under the claim of the run: a run taken back from this worker reports
  // nothing more, and says nothing of it (its outcome says it once).
  void forward_progress(const std::string& job_id, std::int32_t progress) override {
    // The claim is looked up anew for each report, so a change of claim between two reports counts
    // from the next one.
    Status stored = storage_update_progress(backend_, job_id, progress, namespace_, claim_held_here(job_id));
    if (!stored && stored.error().kind() != ErrorKind::JobTakenBack) {
      log::warn(kTarget, "[drovek] failed to store progress {} of job {}: {}", progress, job_id,
                stored.error().to_string());
    }
  }

  void forward_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                        const std::string& message, std::optional<std::string> extra) override {
    // No claim is passed here, so no kind of failure is kept quiet as JobTakenBack is for
    // progress.
    if (Status stored = storage_write_task_log(backend_, job_id, task_name, level, message, extra, namespace_);
        !stored) {
      log::warn(kTarget, "[drovek] failed to store a task log line of job {}: {}", job_id,
                stored.error().to_string());
    }
  }

  // The worker's own scheduler disables none.
  std::vector<std::string> disabled_middleware_for(const std::string&) override { return {}; }

 private:
  // Both fields are const, so concurrent calls share no state of this object that could change.
  const StorageBackend backend_;
  const std::optional<std::string> namespace_;
};

}  // namespace

std::shared_ptr<worker::SideChannel> store_side_channel(StorageBackend backend, std::optional<std::string> namespace_) {
  return std::make_shared<StoreSideChannel>(std::move(backend), std::move(namespace_));
}

}  // namespace drovek::python
