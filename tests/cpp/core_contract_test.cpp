/*
 * Checks how a stored contract level is judged: a level up to 1 or no stored value passes, a
 * higher one is a mismatch carrying both levels, and text that is no unsigned 32-bit number is a
 * config error quoting it.
 */
#include <gtest/gtest.h>

#include "core/storage/contract.hpp"

namespace drovek {
namespace {

std::string config_text(const std::string& quoted) {
  return "config error: contract:min_sdk holds " + quoted +
         ", which is not a contract level;              set it to a whole number to repair the floor";
}

TEST(CoreContractTest, AcceptsLevelsThisBuildSpeaks) {
  // The literal is split before the 1 because a hex escape takes in every hex digit that follows.
  // Its bytes are U+3000 and U+00A0, so Unicode spaces are trimmed like ASCII ones.
  for (const char* stored : {"1", " 1 ", "+1", "0", "\t1\n", "\xe3\x80\x80" "1\xc2\xa0", "001"}) {
    EXPECT_TRUE(check_contract_level(std::string(stored)).ok()) << stored;
  }
  EXPECT_TRUE(check_contract_level(std::nullopt).ok());
}

TEST(CoreContractTest, HigherLevelIsAMismatch) {
  // 4294967295 is the largest 32-bit level and still a mismatch; 4294967296, one more, is a config
  // error below.
  for (const auto& [stored, level] : {std::pair{"2", 2u}, std::pair{"4294967295", 4294967295u}}) {
    const Status status = check_contract_level(std::string(stored));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::ContractMismatch);
    EXPECT_EQ(status.error().required(), level);
    EXPECT_EQ(status.error().speaks(), 1u);
  }
}

TEST(CoreContractTest, TextThatIsNoLevelIsAConfigErrorQuotingTheStoredValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"-1", R"("-1")"},
      {"1.0", R"("1.0")"},
      {"4294967296", R"("4294967296")"},
      {"++1", R"("++1")"},
      {"+", R"("+")"},
      {" x\"\\ ", R"(" x\"\\ ")"},
      {std::string("a\tb\r\n") + '\0' + "\x01\x7f", R"("a\tb\r\n\0\u{1}\u{7f}")"},
  };
  for (const auto& [stored, quoted] : cases) {
    const Status status = check_contract_level(stored);
    ASSERT_FALSE(status.ok()) << stored;
    EXPECT_EQ(status.error().kind(), ErrorKind::Config);
    EXPECT_EQ(status.error().to_string(), config_text(quoted));
  }
}

}  // namespace
}  // namespace drovek
