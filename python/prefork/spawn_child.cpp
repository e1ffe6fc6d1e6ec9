#include "python/prefork/spawn_child.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/protocol/frame.hpp"
#include "python/prefork/run_state.hpp"

namespace drovek::python::prefork {

namespace {

using Clock = std::chrono::steady_clock;

// How often a child's handshake looks whether the start has been given up.
constexpr std::chrono::milliseconds kGivenUpLook{50};

// The child's standard output. Until the handshake is done, a read waits
// no longer than the handshake's time limit allows, nor past the moment
// the start is given up.
class ChildOutput final : public protocol::ByteSource {
 public:
  ChildOutput(int fd, Clock::time_point deadline, const std::atomic<bool>& given_up)
      : fd_(fd), deadline_(deadline), given_up_(&given_up) {}
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;
  ~ChildOutput() override { ::close(fd_); }

  void clear_deadline() {
    deadline_.reset();
    given_up_ = nullptr;
  }

  protocol::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (deadline_) {
      if (auto waited = wait_readable(); !waited) return std::move(waited).error();
    }
    while (true) {
      const ssize_t count = ::read(fd_, out.data(), out.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) return protocol::IoError::from_errno(errno);
    }
  }

 private:
  protocol::IoStatus wait_readable() {
    while (true) {
      if (given_up_->load()) {
        return protocol::IoError{protocol::IoErrorKind::Os, ECANCELED, "the start was given up"};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
      const auto slice = std::min(left, kGivenUpLook);
      pollfd watched{fd_, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(slice.count())) : 0;
      if (ready > 0) return {};
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return protocol::IoError::from_errno(errno);
      if (left > kGivenUpLook) continue;
      return protocol::IoError{protocol::IoErrorKind::Os, ETIMEDOUT,
                               fmt::format("no hello within {} s", kHandshakeTimeLimit.count())};
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
  const std::atomic<bool>* given_up_;
};

// A child that cannot start sends its whole traceback. Its frames are
// indented, so the exception is what follows the last indented line; a
// text without frames is the exception itself.
std::string_view exception_of(std::string_view traceback) {
  const std::size_t last_frame = traceback.rfind("\n ");
  if (last_frame == std::string_view::npos) return traceback;
  const std::size_t frame_end = traceback.find('\n', last_frame + 1);
  if (frame_end == std::string_view::npos) return traceback;
  return traceback.substr(frame_end + 1);
}

}  // namespace

protocol::Expected<ChildHandle, std::string> spawn_child(const std::string& interpreter, const std::string& app_path,
                                                         const std::atomic<bool>& given_up) {
  if (given_up.load()) return std::string("the start was given up");
  // The child ends when this process does (drovek/prefork.py); it learns
  // which process that is here, in case this one is gone before it asks.
  auto spawned = spawn_process(interpreter, {"-m", "drovek.prefork", app_path},
                               {fmt::format("{}={}", kParentPidVariable, ::getpid())});
  if (!spawned) return fmt::format("failed to spawn child: {}", spawned.error());
  SpawnedProcess& child = spawned.value();
  auto output = std::make_unique<ChildOutput>(child.stdout_fd, Clock::now() + kHandshakeTimeLimit, given_up);
  ChildOutput& output_ref = *output;
  ChildHandle handle{
      std::make_unique<protocol::BufferedWriter>(std::make_unique<protocol::FdSink>(child.stdin_fd, protocol::FdOwnership::Owned)),
      std::make_unique<protocol::BufferedReader>(std::move(output)), std::move(child.process)};

  auto fail = [&](std::string error) -> protocol::Expected<ChildHandle, std::string> {
    handle.writer.reset();
    handle.reader.reset();
    handle.process.kill_and_reap();
    return error;
  };

  auto hello = protocol::read_executor_frame(*handle.reader);
  if (!hello) return fail(fmt::format("child handshake failed: {}", hello.error().to_string()));
  if (const auto* refused = std::get_if<protocol::ExecutorMessage::Failure>(&hello->message.body)) {
    // The worker's log gives the reason in one line; the traceback is for
    // whoever asks for debug records.
    const std::string_view exception = exception_of(refused->error);
    if (exception.size() != refused->error.size()) {
      log::debug(kTarget, "[drovek] a prefork child could not load the application:\n{}", refused->error);
    }
    return fail(fmt::format("child could not load the application: {}", exception));
  }
  const auto* greeting = std::get_if<protocol::ExecutorMessage::Hello>(&hello->message.body);
  if (greeting == nullptr) return fail("child sent a non-hello frame before the handshake completed");
  const protocol::SchedulerMessage ack =
      protocol::SchedulerMessage::HelloAck{"prefork", protocol::WORKER_PROTOCOL_VERSION, {}};
  if (auto written = protocol::write_scheduler_frame(*handle.writer, ack, {}); !written) {
    return fail(fmt::format("failed to acknowledge child handshake: {}", written.error().to_string()));
  }
  if (greeting->protocol_version != protocol::WORKER_PROTOCOL_VERSION) {
    return fail(fmt::format(
        "child speaks worker protocol {}, we speak {} (child is {} {}; check DROVEK_PYTHON points at the same install)",
        greeting->protocol_version, protocol::WORKER_PROTOCOL_VERSION, greeting->sdk, greeting->version));
  }
  // A serving child may stay quiet for as long as its job runs.
  output_ref.clear_deadline();
  return handle;
}

}  // namespace drovek::python::prefork
