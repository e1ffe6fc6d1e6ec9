/*
 * Checks the general JSON reader, which gives no value for anything but one well-formed document
 * nested at most 128 deep, and the helpers that look up facts in users' notes and metadata, which
 * then fall back to nothing or zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/document.hpp"
#include "core/storage/job_origin.hpp"

namespace drovek {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CoreJsonDocumentTest, ReadsOneValueWithinTheNestingLimit) {
  auto object = json::parse_document(R"( {"a":[1,{"b":null}],"c":"\u00e9"} )");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ((*object)["c"], "\xc3\xa9");
  EXPECT_TRUE(json::parse_document(nested(128)).has_value());

  // 129 is the first depth refused; 500000 would exhaust the stack of a recursive parser that had
  // no limit.
  for (const std::string& text : {nested(129), nested(500000), std::string("{} x"), std::string("{\"a\":}"),
                                  std::string(""), std::string("\"\xff\"")}) {
    EXPECT_FALSE(json::parse_document(text).has_value()) << text.substr(0, 40);
  }
}

TEST(CoreJsonDocumentTest, FactsInsideUserTextsAreReadOnlyFromReadableDocuments) {
  const TopicFields fields = topic_fields_from_notes(std::string(R"({"topic":"t","subscription":"s"})"));
  EXPECT_EQ(fields.topic, "t");
  EXPECT_EQ(fields.subscription_name, "s");
  const std::string deep_notes = R"({"topic":"t","subscription":"s","x":)" + nested(200) + "}";
  EXPECT_FALSE(topic_fields_from_notes(deep_notes).topic.has_value());
  EXPECT_EQ(dlq_retry_count_from_metadata(std::string(R"({"__dlq_retry_count":3})")), 3);
  // The count is readable at the front, yet the result is 0 because the document as a whole is
  // refused.
  EXPECT_EQ(dlq_retry_count_from_metadata(R"({"__dlq_retry_count":3,"x":)" + nested(200) + "}"), 0);
}

}  // namespace
}  // namespace drovek
