/*
 * Reads and writes the storage setting that holds the lowest contract level a process must speak.
 * Reading reports whatever level is stored, even one this build cannot meet, while writing refuses
 * an unsuitable level before it touches storage.
 */
#include "python/worker/contract_level.hpp"

#include <fmt/format.h>

#include <cctype>

#include "core/storage/contract.hpp"
#include "core/storage/dispatch/coordination.hpp"

namespace drovek::python {

Result<std::uint32_t> read_min_sdk_contract(const StorageBackend& backend) {
  const std::string key(kContractSettingKey);
  DROVEK_TRY_ASSIGN(std::optional<std::string> stored,
                    storage_get_setting(backend, key));
  if (!stored) return kContractLevel;
  Status checked = check_contract_level(stored);
  // A mismatch still means the text is a valid level, just not one this build satisfies, so it is
  // read on; other errors go back to the caller.
  if (!checked && checked.error().kind() != ErrorKind::ContractMismatch) return std::move(checked).error();
  // The check accepted the text as blanks around an optional "+" and at most
  // ten digits of an unsigned 32-bit value: its digits are the level.
  std::uint64_t level = 0;
  // Blanks and the plus sign are skipped: " +12 " gives 1, then 1 * 10 + 2 = 12. Ten digits fit
  // easily in 64 bits.
  for (char c : *stored) {
    if (std::isdigit(static_cast<unsigned char>(c))) level = level * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return static_cast<std::uint32_t>(level);
}

Status write_min_sdk_contract(const StorageBackend& backend, std::uint32_t level) {
  if (level == 0) {
    return CoreError(ErrorKind::Config,
                     fmt::format("cannot require contract {}: {} is the oldest level any build speaks, so a lower "
                                 "floor admits nothing extra and only obscures the dial",
                                 level, kContractLevel));
  }
  if (level > kContractLevel) {
    return CoreError(ErrorKind::Config,
                     fmt::format("cannot require contract {}: this build speaks contract {}, so the write would lock "
                                 "it out of its own storage",
                                 level, kContractLevel));
  }
  const std::string key(kContractSettingKey);
  // With kContractLevel at 1, the two checks above let only level 1 through, and this is its text.
  return storage_set_setting(backend, key, "1");
}

}  // namespace drovek::python
