/*
 * Tests the executor's side of a running session, with the scheduler played by a SchedulerPeer and
 * the workers by a FakePool. A job frame sent by the peer passes through the session's dispatch
 * channel to the pool, whose `answer` makes the result, and the session sends that back as a
 * Success or Failure frame. Most cases use the Session fixture, which does the handshake and
 * starts everything. The Unstarted fixture builds only the session object, to look at its queues
 * at rest. Frames are the usual way to wait for the session's threads, and `eventually` covers
 * state that no frame announces.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/worker/session.hpp"
#include "support/log_capture.hpp"
#include "support/scheduler_peer.hpp"

namespace drovek::worker {
namespace {

using namespace std::chrono_literals;
using protocol::ExecutorFrame;
using protocol::ExecutorMessage;
using protocol::SchedulerMessage;
using testing::SchedulerPeer;

// A pool run by the test: `answer` sees each job it takes (none while
// stalled) and may report through the session's side channel before it
// sends the result.
class FakePool final : public ExecutionPool {
 public:
  // Runs on the pool's thread. An empty return sends no result, so the session goes on counting
  // the job as held.
  std::function<std::optional<scheduler::JobResult>(const Job&)> answer;
  std::atomic<bool> stalled{false};
  // Ends the task at once, as a pool none of whose children started.
  std::atomic<bool> ends_at_start{false};
  // Raised before `answer` is called, so a test that sees the count knows that the job has left
  // the dispatch channel.
  std::atomic<int> taken{0};

  // The returned function is the whole pool loop and owns both channel ends. It holds the pool by
  // plain pointer, so the pool must live until the function has ended.
  std::function<void()> start(DispatchReceiver jobs, ResultSender results) override {
    return [this, jobs = std::move(jobs), results = std::move(results)]() mutable {
      if (ends_at_start) return;
      while (!stopped_) {
        // A stalled pool leaves its jobs in the dispatch channel, which is how tests fill it. It
        // sleeps in short steps so that a stop is still noticed.
        if (stalled) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        std::optional<scheduler::DispatchedJob> job;
        // The timeout bounds how long an idle pool takes to notice stop(). Closed means that no
        // job can come any more, so the loop ends for good.
        const util::ReceiveStatus status = jobs.receive_for(10ms, job);
        if (status == util::ReceiveStatus::Closed) return;
        if (status == util::ReceiveStatus::Timeout) continue;
        ++taken;
        if (std::optional<scheduler::JobResult> result = answer(job->job)) results.send(std::move(*result));
      }
    };
  }
  // Returns whether the pool had been stopped before: false on the first call, true on later ones.
  bool stop() override { return stopped_.exchange(true); }
  std::size_t running_jobs() override { return 0; }
  void abandon_running() override {}
  // Only notes the id and does not interrupt a running job. The lock is needed because the test
  // reads the list from its own thread.
  void cancel(const std::string& job_id) override {
    std::lock_guard lock(mutex_);
    cancelled_.push_back(job_id);
  }
  std::vector<std::string> cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<std::string> cancelled_;
};

scheduler::JobResult success(const Job& job, std::string result) {
  return scheduler::SuccessResult{job.id, job.task_name, Bytes(result.begin(), result.end()), 1000};
}

// The 1 is the payload length and must match the single byte that Session::send attaches. The 2
// and the 5 are the retry count and the maximum, and they come back in the frames that answer the
// job.
SchedulerMessage job_frame(const std::string& id, std::vector<std::string> disabled = {}) {
  return SchedulerMessage::Job{id, "tasks.noop", 1, 2, 5, "default", 0, {}, std::move(disabled), {}};
}

// A started session with its scheduler and pool. Members are declared so that the handle is
// destroyed before the pool and the peer it works with.
struct Session {
  SchedulerPeer peer;
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  std::optional<ExecutorHandle> handle;

  explicit Session(std::uint32_t slots, std::vector<std::string> capabilities = {"side_channel"},
                   std::chrono::milliseconds budget = 5s, bool stalled = false,
                   std::chrono::milliseconds heartbeat = 100ms) {
    // Set before the start, so that the pool cannot take a job before it is stalled.
    pool->stalled = stalled;
    peer.send_ack(std::move(capabilities));
    ExecutorConfig config = ExecutorConfig::with_id("exec-1");
    config.tasks = {"tasks.noop"};
    config.slots = slots;
    config.shutdown_budget = budget;
    config.heartbeat_interval = heartbeat;
    auto connection = executor_hello(peer.transport(), config);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // handshake throws instead.
    if (!connection) throw std::runtime_error(connection.error().to_string());
    // Takes the hello out of the stream, so that the first frame a test reads is one the running
    // session sent.
    EXPECT_TRUE(std::holds_alternative<ExecutorMessage::Hello>(peer.read()->message.body));
    // Tests may replace this after the start, but only before they send a job, since the pool's
    // thread calls it without a lock.
    pool->answer = [](const Job& job) { return success(job, "ok"); };
    handle.emplace(executor_start(std::move(*connection), pool));
  }
  // A test that shuts down by itself must reset the handle, or the session would be shut down a
  // second time here.
  ~Session() {
    if (handle) executor_shutdown(std::move(*handle));
  }
  ExecutorSession& session() { return *handle->session; }
  void send(const SchedulerMessage& message) { peer.send(message, std::vector<std::uint8_t>(1, 'p')); }
};

// Throws on a frame of another type, which fails the test and names the type that came. The
// reference points into `frame`, so with a temporary it is good only until the end of the full
// expression.
template <class T>
const T& as(const ExecutorFrame& frame) {
  const T* found = std::get_if<T>(&frame.message.body);
  if (found == nullptr) throw std::runtime_error("unexpected frame " + std::string(frame.message.type_name()));
  return *found;
}

// Polls every 5 ms for up to 10 s. The limit is generous because it only matters when the
// condition never comes true.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ExecutorSession, RunsJobsAndAnswersEachWithItsOutcome) {
  Session s(2);
  s.pool->answer = [](const Job& job) -> std::optional<scheduler::JobResult> {
    if (job.id == "bad") return scheduler::FailureResult{job.id, job.task_name, "boom", 2, 5, 7, false, true};
    return success(job, std::string(job.payload.begin(), job.payload.end()) + "!");
  };
  s.send(job_frame("good"));
  const ExecutorFrame first = s.peer.read_skipping_heartbeats();
  EXPECT_EQ(as<ExecutorMessage::Success>(first), (ExecutorMessage::Success{"good", 2, "tasks.noop", 1000}));
  EXPECT_EQ(first.payload, Bytes({'p', '!'}));
  s.send(job_frame("bad"));
  EXPECT_EQ(as<ExecutorMessage::Failure>(s.peer.read_skipping_heartbeats()),
            (ExecutorMessage::Failure{"bad", "boom", 2, 5, "tasks.noop", 7, false, true}));
  // The job has already been answered, yet the cancel is still handed to the pool.
  s.peer.send(SchedulerMessage::Cancel{"good"});
  ASSERT_TRUE(eventually([&] { return s.pool->cancelled() == std::vector<std::string>{"good"}; }));
  // The peer may read an outcome before the session has finished its bookkeeping, so the counts
  // are awaited and not checked at once.
  EXPECT_TRUE(eventually([&] { return s.session().free_slots() == 2 && s.session().in_flight() == 0; }));
}

TEST(ExecutorSession, AStalledPoolTakesWhatTheDispatchChannelHoldsAndTheRestIsDeclined) {
  Session s(2, {"side_channel"}, 5s, /*stalled=*/true);
  for (int i = 0; i < 5; ++i) s.send(job_frame("j" + std::to_string(i)));
  const ExecutorFrame declined = s.peer.read_skipping_heartbeats();
  // With two slots the session holds four jobs, j0 to j3, so the fifth is the one declined. The
  // retry count and maximum are those of the job frame, and the first of the two closing flags is
  // true here, unlike for the duplicate id in the next case.
  EXPECT_EQ(as<ExecutorMessage::Failure>(declined),
            (ExecutorMessage::Failure{"j4", "executor did not run 'tasks.noop': the executor pool is saturated", 2, 5,
                                      "tasks.noop", 0, true, false}));
  EXPECT_EQ(s.session().in_flight(), 4u);
  // Four jobs are held against two slots; the free count stops at zero and does not wrap around.
  EXPECT_EQ(s.session().free_slots(), 0u);
  // The next heartbeat says so, too.
  while (true) {
    auto frame = s.peer.read();
    ASSERT_TRUE(frame);
    if (auto* beat = std::get_if<ExecutorMessage::Heartbeat>(&frame->message.body)) {
      EXPECT_EQ(beat->free_slots, 0u);
      break;
    }
  }
  s.pool->stalled = false;
  // The pool has one loop, so the held jobs are answered in the order they were sent.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(as<ExecutorMessage::Success>(s.peer.read_skipping_heartbeats()).job_id, "j" + std::to_string(i));
  EXPECT_TRUE(eventually([&] { return s.session().free_slots() == 2; }));
}

// Sent twice, a job would run twice, and its two outcomes could not be told
// apart: the second is declined for good while the first is held, and once
// the first is answered its id may come again.
TEST(ExecutorSession, AJobOfAnIdStillHeldIsDeclinedAndTheHeldOneKeepsItsMiddleware) {
  Session s(2, {"side_channel"}, 5s, /*stalled=*/true);
  std::shared_ptr<ExecutorSession> side = s.handle->session;
  std::mutex mutex;
  std::vector<std::vector<std::string>> middleware_seen;
  s.pool->answer = [&](const Job& job) {
    std::lock_guard lock(mutex);
    middleware_seen.push_back(side->disabled_middleware_for(job.id));
    return success(job, "");
  };
  // The second frame has the same id but another middleware list, which must not replace the list
  // of the job already held.
  s.send(job_frame("j", {"audit"}));
  s.send(job_frame("j", {"metrics"}));
  EXPECT_EQ(as<ExecutorMessage::Failure>(s.peer.read_skipping_heartbeats()),
            (ExecutorMessage::Failure{"j",
                                      "executor did not run 'tasks.noop': a job of this id is already running here, "
                                      "and its own outcome will follow (duplicate)",
                                      2, 5, "tasks.noop", 0, false, false}));
  EXPECT_EQ(s.session().in_flight(), 1u);
  s.pool->stalled = false;
  EXPECT_EQ(as<ExecutorMessage::Success>(s.peer.read_skipping_heartbeats()).job_id, "j");
  s.send(job_frame("j"));
  EXPECT_EQ(as<ExecutorMessage::Success>(s.peer.read_skipping_heartbeats()).job_id, "j");
  // Two and not three: the duplicate was declined before it reached the pool.
  EXPECT_EQ(s.pool->taken, 2);
  std::lock_guard lock(mutex);
  // The empty second entry shows that the list of the first "j" was dropped with its answer and
  // did not pass to the later job of the same id.
  EXPECT_EQ(middleware_seen, (std::vector<std::vector<std::string>>{{"audit"}, {}}));
}

// A scheduler that sends far past the executor's room hears of every
// decline in a frame, and the log says it in two lines: the first decline,
// and how many more followed, once the burst is over.
TEST(ExecutorSession, DeclinesPastCapacityAreLoggedOncePerBurstWithTheirCount) {
  testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  constexpr int kSent = 300;
  {
    // No heartbeat tick within the test: the burst ends with the session.
    Session s(1, {"side_channel"}, 5s, /*stalled=*/true, /*heartbeat=*/1h);
    for (int i = 0; i < kSent; ++i) s.send(job_frame("j" + std::to_string(i)));
    // Two wait for the stalled pool; every later one is declined.
    for (int i = 2; i < kSent; ++i) {
      EXPECT_EQ(as<ExecutorMessage::Failure>(s.peer.read_skipping_heartbeats()).job_id, "j" + std::to_string(i));
    }
    s.pool->stalled = false;
  }
  // Read only after the session's scope has closed, because the line with the count is written
  // when the burst ends, which here is at the shutdown.
  std::vector<std::string> declines;
  for (const auto& record : capture.records()) {
    if (record.message.find("saturated") != std::string::npos) {
      EXPECT_EQ(record.level, log::Level::Warn);
      declines.push_back(record.message);
    }
  }
  // Of the 300 jobs j0 and j1 are held and j2 gets the first line, which leaves 300 - 2 - 1 = 297
  // for the second.
  EXPECT_EQ(declines, (std::vector<std::string>{
                          "[drovek] executor exec-1 declining job j2: the executor pool is saturated",
                          "[drovek] executor exec-1 declined 297 more job(s) after job j2: the executor pool is "
                          "saturated"}));
}

TEST(ExecutorSession, ProgressAndLogsOfAJobGoOutBeforeItsOutcome) {
  Session s(1);
  std::shared_ptr<ExecutorSession> side = s.handle->session;
  s.pool->answer = [side](const Job& job) {
    side->forward_progress(job.id, 10);
    side->forward_task_log(job.id, job.task_name, "INFO", "first", std::nullopt);
    side->forward_progress(job.id, 30);
    // The last byte is not valid UTF-8, so the extra text has to travel as the frame's payload and
    // not inside the JSON header.
    side->forward_task_log(job.id, job.task_name, "WARNING", "second", "extra \xff");
    return success(job, "");
  };
  s.send(job_frame("j", {"audit"}));
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "success") {
    const ExecutorFrame frame = s.peer.read_skipping_heartbeats();
    seen.emplace_back(frame.message.type_name());
    if (auto* log = std::get_if<ExecutorMessage::TaskLog>(&frame.message.body)) {
      if (log->message == "second") {
        EXPECT_EQ(frame.payload, Bytes({'e', 'x', 't', 'r', 'a', ' ', 0xff}));
      } else {
        EXPECT_EQ(log->extra_len, std::nullopt);
      }
    }
    if (auto* progress = std::get_if<ExecutorMessage::Progress>(&frame.message.body)) {
      EXPECT_TRUE(progress->progress == 10 || progress->progress == 30);
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "task_log"), 2);
  // The 30 may replace the 10 before it is sent, so one progress frame is enough, while both log
  // lines must arrive.
  EXPECT_GE(std::count(seen.begin(), seen.end(), "progress"), 1);
  // Once answered, the job's disabled middleware is forgotten.
  EXPECT_TRUE(s.session().disabled_middleware_for("j").empty());
}

TEST(ExecutorSession, DisabledMiddlewareIsKnownWhileTheJobRuns) {
  Session s(1);
  std::shared_ptr<ExecutorSession> side = s.handle->session;
  std::vector<std::string> seen_by_pool;
  s.pool->answer = [&](const Job& job) {
    seen_by_pool = side->disabled_middleware_for(job.id);
    return success(job, "");
  };
  s.send(job_frame("j", {"audit", "metrics"}));
  (void)s.peer.read_skipping_heartbeats();
  // The success frame was read first and is sent only after `answer` returned, so the pool's
  // thread no longer writes to the vector.
  EXPECT_EQ(seen_by_pool, (std::vector<std::string>{"audit", "metrics"}));
}

// A session whose results thread has not started: what forward_* queue
// is seen exactly as it was left.
struct Unstarted {
  SchedulerPeer peer;
  std::optional<util::Receiver<ProgressWake>> wakes;
  std::optional<util::Receiver<TaskLogRecord>> logs;
  std::shared_ptr<ExecutorSession> session;

  // Wires the channels by hand. The wake channel has room for one item, because a wake only says
  // that there is progress to send and the values stay in the session.
  Unstarted(std::size_t log_capacity, std::vector<std::string> capabilities) {
    peer.send_ack(std::move(capabilities));
    ExecutorConfig config = ExecutorConfig::with_id("exec-1");
    auto connection = executor_hello(peer.transport(), config);
    EXPECT_TRUE(connection);
    auto [dispatch, dispatch_rx] = util::make_channel<scheduler::DispatchedJob>(2);
    auto [wake, wake_rx] = util::make_channel<ProgressWake>(1);
    auto [log, log_rx] = util::make_channel<TaskLogRecord>(log_capacity);
    wakes.emplace(std::move(wake_rx));
    // A copy of the receiver: the session gets the other one together with the sender, and both
    // look at the same queue.
    logs.emplace(log_rx);
    session = std::make_shared<ExecutorSession>(*connection, std::move(dispatch), std::move(wake), std::move(log),
                                                std::move(log_rx));
    EXPECT_TRUE(peer.read());  // the hello
  }
};

TEST(ExecutorSession, ProgressCoalescesToTheLatestValuePerJob) {
  Unstarted u(4, {"side_channel"});
  for (int value : {10, 20, 30}) u.session->forward_progress("a", value);
  u.session->forward_progress("b", 5);
  // Four updates leave a single wake. The flush then writes one frame per job with its latest
  // value, so 10 and 20 for "a" are never sent.
  EXPECT_EQ(u.wakes->size(), 1u);
  ASSERT_TRUE(u.session->flush_progress());
  EXPECT_EQ(as<ExecutorMessage::Progress>(*u.peer.read()), (ExecutorMessage::Progress{"a", 30}));
  EXPECT_EQ(as<ExecutorMessage::Progress>(*u.peer.read()), (ExecutorMessage::Progress{"b", 5}));
}

TEST(ExecutorSession, AFullTaskLogBufferDropsItsOldestLinesAndCountsThem) {
  Unstarted u(4, {"side_channel"});
  for (int i = 0; i < 6; ++i) u.session->forward_task_log("j", "t", "INFO", std::to_string(i), std::nullopt);
  EXPECT_EQ(u.session->dropped_task_logs(), 2u);
  std::vector<std::string> kept;
  std::optional<TaskLogRecord> record;
  while (u.logs->receive_for(0ms, record) == util::ReceiveStatus::Item) kept.push_back(record->message);
  EXPECT_EQ(kept, (std::vector<std::string>{"2", "3", "4", "5"}));
}

TEST(ExecutorSession, WithoutTheSideChannelNothingIsQueuedOrCounted) {
  Unstarted u(1, {});
  u.session->forward_progress("j", 50);
  for (int i = 0; i < 3; ++i) u.session->forward_task_log("j", "t", "INFO", "line", std::nullopt);
  EXPECT_EQ(u.wakes->size(), 0u);
  EXPECT_EQ(u.logs->size(), 0u);
  // Three lines into a buffer of one would count as drops if they were queued at all, so zero
  // shows that they were turned away earlier.
  EXPECT_EQ(u.session->dropped_task_logs(), 0u);
}

TEST(ExecutorSession, AfterStopJobsAreDeclinedAsDrainingAndOneZeroHeartbeatIsSent) {
  Session s(2);
  s.session().begin_drain();
  // Draining twice must act as once: a second zero heartbeat would come ahead of the Failure
  // below, and `as` would throw on it.
  s.session().begin_drain();
  EXPECT_TRUE(s.session().accepting_ended());
  EXPECT_EQ(as<ExecutorMessage::Heartbeat>(*s.peer.read()).free_slots, 0u);
  s.send(job_frame("late"));
  EXPECT_EQ(as<ExecutorMessage::Failure>(*s.peer.read()),
            (ExecutorMessage::Failure{"late", "executor did not run 'tasks.noop': the executor is draining", 2, 5,
                                      "tasks.noop", 0, true, false}));
}

TEST(ExecutorSession, APoolThatEndsOnItsOwnMakesTheSessionDrain) {
  SchedulerPeer peer;
  peer.send_ack();
  ExecutorConfig config = ExecutorConfig::with_id("exec-1");
  config.slots = 2;
  auto connection = executor_hello(peer.transport(), config);
  ASSERT_TRUE(connection);
  auto pool = std::make_shared<FakePool>();
  // Set before executor_start, since the pool's function reads it only once, on entry.
  pool->ends_at_start = true;
  ExecutorHandle handle = executor_start(std::move(*connection), pool);
  ASSERT_TRUE(eventually([&] { return handle.session->accepting_ended(); }));
  // No job is held and two slots are configured, so the zero comes from the draining alone.
  EXPECT_EQ(handle.session->free_slots(), 0u);
  EXPECT_TRUE(eventually([&] { return handle.session->results_done(); }));
  executor_shutdown(std::move(handle));
}

TEST(ExecutorSession, FramesThatBreakTheProtocolEndTheSession) {
  const std::string huge_header = "{\"type\":\"cancel\",\"job_id\":\"" + std::string(70'000, 'x') + "\"}\n";
  // A header that is cut off, a header longer than 70,000 bytes, and a payload length of 64 * 1024
  // * 1024 + 1. The last is refused on the announced length, as no payload follows.
  const std::string cases[] = {
      "{\"type\":\"job\",\n",
      huge_header,
      "{\"type\":\"job\",\"id\":\"j\",\"task_name\":\"t\",\"payload_len\":67108865,\"retry_count\":0,\"max_retries\":0,"
      "\"queue\":\"q\",\"timeout_ms\":0,\"namespace\":null,\"disabled_middleware\":[],\"metadata\":null}\n",
  };
  for (const std::string& bytes : cases) {
    Session s(1);
    // An unknown frame type and a repeated acknowledgement are passed over, as the job sent after
    // them still runs. The two payload bytes of the unknown frame must be skipped too, or the next
    // header would be read from the wrong place.
    s.peer.send_raw("{\"type\":\"surprise\",\"payload_len\":2}\nxx");
    s.peer.send_raw("{\"type\":\"hello_ack\",\"scheduler_id\":\"again\",\"protocol_version\":1,\"capabilities\":[]}\n");
    s.send(job_frame("before"));
    EXPECT_EQ(as<ExecutorMessage::Success>(s.peer.read_skipping_heartbeats()).job_id, "before");
    s.peer.send_raw(bytes);
    ASSERT_TRUE(eventually([&] { return s.session().accepting_ended(); })) << bytes.substr(0, 60);
    ASSERT_TRUE(eventually([&] { return s.session().results_done(); }));
  }
}

TEST(ExecutorSession, ShutdownWaitsForRunningJobsWithinItsBudget) {
  Session s(1, {"side_channel"}, 5s);
  std::atomic<bool> release{false};
  s.pool->answer = [&](const Job& job) {
    while (!release) std::this_thread::sleep_for(5ms);
    return success(job, "late");
  };
  s.send(job_frame("slow"));
  // Makes sure that the shutdown meets a running job and not one still on its way.
  ASSERT_TRUE(eventually([&] { return s.pool->taken == 1; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    release = true;
  });
  executor_shutdown(std::move(*s.handle));
  s.handle.reset();
  releaser.join();
  // The outcome was written during the shutdown and is still there for the peer to read
  // afterwards.
  EXPECT_EQ(as<ExecutorMessage::Success>(s.peer.read_skipping_heartbeats()).job_id, "slow");
}

TEST(ExecutorSession, ShutdownPastItsBudgetDisconnectsAndLeavesTheThreads) {
  // Shared and captured by value, because the pool's thread outlives the session and may still
  // read the flag after this function has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    Session s(1, {"side_channel"}, 100ms);
    s.pool->answer = [release](const Job& job) {
      while (!*release) std::this_thread::sleep_for(5ms);
      return success(job, "");
    };
    s.send(job_frame("stuck"));
    ASSERT_TRUE(eventually([&] { return s.pool->taken == 1; }));
    const auto started = std::chrono::steady_clock::now();
    // Kept apart from the handle, which the shutdown consumes, so that the session's state can be
    // checked afterwards.
    std::shared_ptr<ExecutorSession> session = s.handle->session;
    executor_shutdown(std::move(*s.handle));
    s.handle.reset();
    // The job never ends on its own: any bound shows the shutdown left it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(session->results_done());
    // The job that was left behind still counts as held, as no outcome for it was ever produced.
    EXPECT_EQ(session->in_flight(), 1u);
  }
  // The detached threads finish once the job does.
  *release = true;
}

}  // namespace
}  // namespace drovek::worker
