#pragma once
// A failure that repeats is logged once, not once per attempt: a store that
// keeps failing (a full disk, a server gone) would otherwise fill the log at
// every poll. How often it repeated is told when it changes or clears.
// Used by one thread at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace drovek::scheduler {

class RepeatedErrorLog {
 public:
  // Records read "{what}: {error}" at `level` under the log target `target`.
  RepeatedErrorLog(std::string_view target, std::string_view what, log::Level level = log::Level::Error)
      : target_(target), what_(what), level_(level) {}

  void failed(const std::string& error);
  // The next attempt succeeded.
  void cleared();

 private:
  void tell_repeats();

  std::string_view target_;
  std::string_view what_;
  log::Level level_;
  std::optional<std::string> last_;
  std::uint64_t repeats_ = 0;
};

}  // namespace drovek::scheduler
