/*
 * Checks that to_hex writes lowercase, that from_hex reads either case, and that from_hex yields
 * no value for odd lengths or characters that are no hex digits.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(Hex, RoundTripIsLowercase) {
    std::vector<uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff, 0x7e};
    EXPECT_EQ(to_hex(bytes), "000fa0ff7e");
    EXPECT_EQ(from_hex("000FA0ff7e"), bytes);
    EXPECT_EQ(from_hex(""), std::vector<uint8_t>{});
}

TEST(Hex, RejectsOddLengthAndNonDigits) {
    for (const char* bad : {"abc", "0g", "zz", " 0", "0x00", "ab\xc3\xa9"}) {
        EXPECT_FALSE(from_hex(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace lumaret
