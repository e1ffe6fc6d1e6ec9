#pragma once
// Diagnostics: every record has a target (its module path, such as
// "drovek::scheduler::poller"), a level and a message. Records go to the
// one installed sink; before a sink is installed they are dropped.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace drovek::log {

enum class Level { Trace, Debug, Info, Warn, Error };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs the sink once for the life of the process. Returns false (and
// keeps the first sink) when one is already installed.
bool install_sink(Sink sink);
bool sink_installed();

void emit(Level level, std::string_view target, std::string_view message);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!sink_installed()) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Trace, target, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Debug, target, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Info, target, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Warn, target, f, std::forward<Args>(a)...); }
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Error, target, f, std::forward<Args>(a)...); }

}  // namespace drovek::log
