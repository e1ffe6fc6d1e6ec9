/*
 * Builds the error texts that mark jobs set aside by a claim, and tells by their opening words
 * which jobs lost what a rerun needs. untaken_record and unsent_row give only the reason;
 * set_aside_error must prefix it before the test here can match.
 */
#include "core/storage/set_aside_errors.hpp"

#include <array>

#include <fmt/format.h>

namespace drovek {

namespace {

constexpr std::string_view kSetAside = "set aside by a claim: ";
// This start and the next repeat the opening words of the reasons built below; change them
// together, or such jobs would pass as fit to run again.
constexpr std::string_view kUntakenRecord = "set aside by a claim: its record ";
constexpr std::string_view kUnsentRow = "set aside by a claim: its row cannot be read back";
constexpr std::array<std::string_view, 2> kLostWorkStarts{kUntakenRecord, kUnsentRow};

}  // namespace

std::string set_aside_error(std::string_view why) { return fmt::format("{}{}", kSetAside, why); }

std::string untaken_record(std::string_view key, std::string_view fault) {
  return fmt::format("its record {} cannot be taken: {}", key, fault);
}

std::string unsent_row(std::string_view server_error) {
  return fmt::format("its row cannot be read back (its payload and result are left out of this entry): {}",
                     server_error);
}

std::span<const std::string_view> lost_work_error_starts() { return kLostWorkStarts; }

bool set_aside_without_its_work(const std::optional<std::string>& error) {
  if (!error) return false;
  for (const std::string_view start : kLostWorkStarts) {
    if (error->starts_with(start)) return true;
  }
  return false;
}

}  // namespace drovek
