#pragma once
// The storage contract: a database may demand a minimum client level through
// the setting "contract:min_sdk"; this build speaks level 1.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace drovek {

inline constexpr std::string_view kContractSettingKey = "contract:min_sdk";
inline constexpr std::uint32_t kContractLevel = 1;

// Checks the stored floor (nullopt: the setting is unset and passes). A
// whole number up to this build's level passes; a higher one fails with
// ContractMismatch; anything else fails with Config naming the stored text.
Status check_contract_level(const std::optional<std::string>& stored);

// The stored text as quoted in the Config error: between double quotes,
// with \" \\ \t \r \n \0 escapes and other control characters as \u{hex}.
std::string quote_setting_value(std::string_view value);

}  // namespace drovek
