/*
 * Checks trimming, case mapping and UTF-8 validation with text beyond ASCII, where byte-wise
 * handling would give wrong results.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace lumaret::platform::text {
namespace {

struct StripCase {
    std::string in;
    std::string out;
};

TEST(Text, StripWhiteRemovesUnicodeSpaceOnBothEnds) {
    const StripCase cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\r a", "a"},
        {"\u00a0\u3000Tên\u2003", "Tên"},  // no-break, ideographic, em space
        {"\u2028x\u2029", "x"},
        {"   ", ""},
        {"", ""},
        {"\u200bzero", "\u200bzero"},  // zero-width space is not white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_white(c.in), c.out) << c.in;
    }
}

TEST(Text, CaseMappingIsUnicode) {
    EXPECT_EQ(to_lower("ĐÀO Sales ÅÉ"), "đào sales åé");
    // One letter can become two, so the result may have more characters than the input.
    EXPECT_EQ(to_upper("com1.ß"), "COM1.SS");
    // The length argument keeps the NUL and the B after it; without it the string would end after
    // A.
    std::string with_nul("A\0B", 3);
    EXPECT_EQ(to_lower(with_nul), std::string("a\0b", 3));
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain ascii and Tiếng Việt"));
    EXPECT_FALSE(is_valid_utf8("\xff\xfe"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));                 // truncated sequence
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));         // encoded surrogate
    EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));  // NUL is a valid character
    // The one bad byte becomes one replacement character and its neighbours stay.
    EXPECT_EQ(make_valid_utf8("a\xffz"), "a\uFFFDz");
}

}  // namespace
}  // namespace lumaret::platform::text
