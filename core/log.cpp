#include "core/log.hpp"

#include <atomic>
#include <mutex>

namespace drovek::log {
namespace {

// The sink lives for the rest of the process once installed, so readers can
// use the pointer without locking.
std::atomic<const Sink*> g_sink{nullptr};
std::mutex g_install_mutex;

}  // namespace

bool install_sink(Sink sink) {
  std::lock_guard lock(g_install_mutex);
  if (g_sink.load(std::memory_order_acquire) != nullptr) return false;
  g_sink.store(new Sink(std::move(sink)), std::memory_order_release);
  return true;
}

bool sink_installed() { return g_sink.load(std::memory_order_acquire) != nullptr; }

void emit(Level level, std::string_view target, std::string_view message) {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr && *sink) (*sink)(level, target, message);
}

}  // namespace drovek::log
