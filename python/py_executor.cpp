// Executor: a process serving a scheduler elsewhere. The constructor
// attaches (connect and handshake, without the interpreter lock) before it
// starts anything, so a bad address, token or endpoint raises with no
// thread, child or socket left behind; the object it returns is a running
// attachment.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/worker/handshake.hpp"
#include "core/worker/session.hpp"
#include "python/bind/class_builder.hpp"
#include "python/bind/gil.hpp"
#include "python/declared_classes.hpp"
#include "python/log_bridge.hpp"
#include "python/prefork/pool.hpp"

namespace drovek::python {

namespace {

constexpr const char* kDoc =
    "Executor(address, app_path, tasks, slots, token=None, executor_id=None)\n--\n\n"
    "A running attachment to a scheduler.\n\n"
    "Constructed already connected: the handshake happens in `__new__`, so a bad\n"
    "token or an unreachable scheduler raises here rather than after the pool has\n"
    "been built.\n\n"
    "Loop on `wait` so that every return hands the interpreter lock back and a\n"
    "pending signal handler can run; such a handler calls `stop` between two\n"
    "`wait` calls. `shutdown` ends the attachment.";

// The handle lives here from construction until `shutdown` takes it.
struct HandleBox {
  std::mutex mutex;
  std::optional<worker::ExecutorHandle> handle;

  // An executor dropped without shutdown leaves its session running until
  // the scheduler ends it or the process exits.
  ~HandleBox() {
    if (!handle) return;
    for (std::thread& thread : handle->threads) thread.detach();
  }
};

struct PyExecutor {
  std::string scheduler_id;
  std::string executor_id;
  std::string peer;
  std::shared_ptr<HandleBox> box;
};

// A wait on another thread holds the box for up to its time-out and needs
// the interpreter lock back to return: never block on the box holding it.
std::unique_lock<std::mutex> lock_box(HandleBox& box) {
  std::unique_lock lock(box.mutex, std::try_to_lock);
  if (!lock.owns_lock()) bind::without_gil([&] { lock.lock(); });
  return lock;
}

// The pool may give back a job only once the session exists; until then
// there is nothing to give it back to.
struct SessionRef {
  std::mutex mutex;
  std::weak_ptr<worker::ExecutorSession> session;
};

PyExecutor build_executor(std::string address, std::string app_path, std::vector<std::string> tasks,
                          std::uint32_t slots, std::optional<std::string> token,
                          std::optional<std::string> executor_id) {
  if (slots == 0) bind::raise_value_error("slots must be at least 1");
  if (tasks.empty()) {
    bind::raise_value_error("no tasks are registered on this app, so the executor would never be sent any work");
  }
  // A session's warnings (a frame that breaks the protocol, a declined
  // job, a send that failed) are its only account of why it ended: they
  // must reach Python's logging, which no worker set up in this process.
  install_log_bridge();
  worker::ExecutorConfig config = worker::ExecutorConfig::with_id(std::move(executor_id));
  config.tasks = std::move(tasks);
  config.slots = slots;
  config.token = std::move(token);

  auto session_ref = std::make_shared<SessionRef>();
  auto give_back = [session_ref](const scheduler::DispatchedJob& dispatched, NotStarted why) {
    std::shared_ptr<worker::ExecutorSession> session;
    {
      std::lock_guard lock(session_ref->mutex);
      session = session_ref->session.lock();
    }
    // The scheduler sends the job again, and learns why it has to: a child
    // that leaves on a stop signal is replaced, and the executor serves on.
    if (session) {
      session->return_job(dispatched.job, why == NotStarted::ChildLeft
                                              ? "the prefork child that was to run it left on a stop signal"
                                              : worker::kExecutorDraining);
    }
  };
  // The scheduler that sent a job keeps its claim and checks it itself: the
  // executor runs what it is sent.
  auto start_every_job = [](const scheduler::DispatchedJob&) { return true; };
  // Not started yet: its children start on the session's runtime thread.
  auto pool = std::make_shared<PreforkPool>(slots, std::move(app_path), prefork_interpreter(), std::move(give_back),
                                            std::move(start_every_job), std::chrono::seconds{0});

  Expected<worker::ExecutorConnection, std::string> connection =
      bind::without_gil([&] { return worker::attach_executor(std::move(config), address); });
  if (!connection) bind::raise_runtime_error(connection.error());

  PyExecutor executor{connection->scheduler_id, connection->config.executor_id, connection->peer,
                      std::make_shared<HandleBox>()};
  worker::ExecutorHandle handle =
      worker::executor_start(std::move(*connection), pool, [&](const std::shared_ptr<worker::ExecutorSession>& session) {
        std::lock_guard lock(session_ref->mutex);
        session_ref->session = session;
      });
  pool->set_prefork_result_sink(handle.session);
  executor.box->handle.emplace(std::move(handle));
  return executor;
}

bool wait(const PyExecutor& executor, std::uint64_t timeout_ms) {
  std::unique_lock lock = lock_box(*executor.box);
  if (!executor.box->handle) return true;
  const worker::ExecutorSession& session = *executor.box->handle->session;
  return bind::without_gil([&] {
    // Saturates rather than wrapping for a time-out of centuries.
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    const auto deadline =
        now + std::chrono::milliseconds{static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_ms, room.count()))};
    while (!session.accepting_ended()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds{20}));
    }
    return true;
  });
}

void stop(const PyExecutor& executor) {
  std::unique_lock lock = lock_box(*executor.box);
  if (!executor.box->handle) return;
  worker::ExecutorHandle& handle = *executor.box->handle;
  // Its heartbeat may wait on a scheduler that reads slowly.
  bind::without_gil([&] {
    handle.session->begin_drain();
    handle.pool->stop();
  });
}

void shutdown(const PyExecutor& executor) {
  std::optional<worker::ExecutorHandle> handle;
  {
    std::unique_lock lock = lock_box(*executor.box);
    handle.swap(executor.box->handle);
  }
  if (!handle) return;
  bind::without_gil([&] { worker::executor_shutdown(std::move(*handle)); });
}

bool is_running(const PyExecutor& executor) {
  std::unique_lock lock = lock_box(*executor.box);
  return executor.box->handle && !executor.box->handle->session->accepting_ended();
}

PyTypeObject* build() {
  return bind::ClassBuilder<PyExecutor>("drovek._drovek.Executor", kDoc)
      .constructor<&build_executor>()
      .method<&wait>(
          "wait($self, timeout_ms)\n--\n\nBlock for at most `timeout_ms`, returning whether the session has ended.")
      .method<&stop>("stop($self)\n--\n\nAsk the scheduler to stop sending work and finish what is in flight.")
      .method<&shutdown>("shutdown($self)\n--\n\nDrain in-flight work, disconnect, and join. Idempotent.")
      .method<&is_running>("is_running($self)\n--\n\nWhether the scheduler session is still open.")
      .field<&PyExecutor::scheduler_id>("scheduler_id",
                                        "Identity the scheduler announced when it accepted this attach.")
      .field<&PyExecutor::executor_id>("executor_id", "Identity this executor attached under.")
      .field<&PyExecutor::peer>("peer", "Peer label of the scheduler connection.")
      .build();
}

}  // namespace

PyTypeObject* executor_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = build();
  return type;
}

}  // namespace drovek::python
