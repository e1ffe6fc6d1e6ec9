#pragma once
// The pool's side of a run: starting and restarting children, and handing
// each job to a child with a free slot.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/job.hpp"
#include "python/native_async/pool.hpp"
#include "python/prefork/restart_pacing.hpp"
#include "python/prefork/run_state.hpp"
#include "python/prefork/spawn_child.hpp"

namespace drovek::python::prefork {

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<RunState> run, std::string interpreter, std::string app_path)
      : run_(std::move(run)),
        interpreter_(std::move(interpreter)),
        app_path_(std::move(app_path)),
        pacing_(run_->entries.size()) {}

  // Starts every child at once, so that the pool is ready after one
  // interpreter's start-up rather than after one per child; each is then
  // taken into service in index order. When none started, the error of the
  // first.
  std::optional<std::string> spawn_all();
  std::size_t live_children();
  // Restarts every child that has ended (or never started) and whose pause
  // since its last start has passed.
  void restart_dead_children();
  // Hands the job to a child, waiting for a free slot while every child is
  // busy or down; a job received after stop, or still waiting at stop, is
  // given back unstarted. Once a child is free, the start check has the
  // last word, once.
  void dispatch(scheduler::DispatchedJob job, const std::atomic<bool>& stopped, const GiveBackJob& give_back,
                const StartCheck& may_start);

  const std::shared_ptr<RunState>& state() const { return run_; }
  std::vector<std::thread>& readers() { return readers_; }

 private:
  // Takes a started child into service as child i; kills it instead once
  // the run is abandoned.
  void install(std::size_t child, ChildHandle handle);
  // False for a child that is down; one found dead just now is let go of.
  bool running(std::size_t child);
  std::optional<std::size_t> free_live_child();
  bool has_writer(std::size_t child);
  // False when the job did not reach the child (it lost its writer before
  // the job went out, or the pipe refused the frame): the job has not run
  // and waits for another child. `received` says whether the job's
  // "received" has been logged, by this call or an earlier one for the job.
  bool send(std::size_t child, const scheduler::DispatchedJob& dispatched, bool& received);

  std::shared_ptr<RunState> run_;
  std::string interpreter_;
  std::string app_path_;
  // One per child; touched by whoever starts the children, then by the
  // pool's task alone.
  std::vector<RestartPacing> pacing_;
  // Every reader started in this run, restarts included, in start order.
  std::vector<std::thread> readers_;
  std::uint64_t restarts_ = 0;
};

}  // namespace drovek::python::prefork
