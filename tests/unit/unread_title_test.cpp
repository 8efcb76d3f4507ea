/*
 * Runs titles through the parser that reads an unread count from a bracketed number at the start,
 * giving 0 when there is none.
 */
#include "workspaces/unread_title.h"

#include <gtest/gtest.h>

namespace lumaret::workspaces {
namespace {

TEST(UnreadFromTitle, Table) {
    struct Case {
        const char* title;
        uint32_t count;
    };
    // 4294967295 is the largest uint32_t and is kept; one more yields 0 instead of wrapping or
    // being capped.
    const Case cases[] = {
        {"(3) Zalo", 3},
        {"(99+) Zalo", 99},
        {"  ( 12 ) x", 12},
        {"(+7) x", 7},
        {"(5++) x", 5},
        {"Zalo (3)", 0},
        {"(abc) x", 0},
        {"(3 Zalo", 0},
        {"() x", 0},
        {"(+) x", 0},
        {"(-) x", 0},
        {"(-3) x", 0},
        {"(4294967295) x", 4294967295u},
        {"(4294967296) x", 0},
        {"(99999999999999999999) x", 0},
        {"(1 2) x", 0},
        {"\u00a0(8) Zalo", 8},
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unread_from_title(c.title), c.count) << c.title;
    }
}

}  // namespace
}  // namespace lumaret::workspaces
