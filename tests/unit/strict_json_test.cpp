/*
 * Feeds small JSON texts to the parser and checks its three refusals (repeated keys, too deep
 * nesting, text after the root) and the option that records repeated keys instead of failing.
 */
#include "util/strict_json.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(StrictJson, RepeatedKeyFailsByDefault) {
    auto parsed = parse_strict_json(R"({"a":{"k":1,"k":2}})");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "duplicate key \"k\"");
}

TEST(StrictJson, CollectedDuplicatesKeepTheFirstValueAndTheirPlace) {
    StrictJsonOptions options;
    options.collect_duplicates = true;
    auto parsed = parse_strict_json(
        R"({"top":1,"list":[0,{"k":"first","k":{"deep":[1,{"x":1,"x":2}]}}],"top":[2]})", options);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->value["top"], 1);
    EXPECT_EQ(parsed->value["list"][1]["k"], "first");
    EXPECT_EQ(parsed->value["list"].size(), 2u);
    // The dropped value's own repeated key is not listed: it is gone anyway.
    ASSERT_EQ(parsed->duplicates.size(), 2u);
    // Array steps appear as "[]" without an index. Records follow the text: the repeat inside list
    // comes before the second top, and an empty path stands for the root object.
    EXPECT_EQ(parsed->duplicates[0].path, (std::vector<std::string>{"list", "[]"}));
    EXPECT_EQ(parsed->duplicates[0].key, "k");
    EXPECT_TRUE(parsed->duplicates[1].path.empty());
    EXPECT_EQ(parsed->duplicates[1].key, "top");
}

TEST(StrictJson, DepthLimitCountsTheRootAsLevelOne) {
    StrictJsonOptions options;
    options.max_depth = 3;
    EXPECT_TRUE(parse_strict_json(R"({"a":[{}]})", options).ok());
    // Object, array, object, array: the fourth level is refused even though it is empty.
    auto deep = parse_strict_json(R"({"a":[{"b":[]}]})", options);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "nesting deeper than 3 levels");
    // Default options accept 10000 levels, so the limit of 3 comes from the options above.
    EXPECT_TRUE(parse_strict_json(std::string(10000, '[') + std::string(10000, ']')).ok());
}

TEST(StrictJson, ScalarsAndTrailingText) {
    auto scalar = parse_strict_json(" 12 ");
    ASSERT_TRUE(scalar.ok());
    EXPECT_EQ(scalar->value, 12);
    auto trailing = parse_strict_json("12 13");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error(), "unexpected text after the root value");
}

}  // namespace
}  // namespace lumaret
