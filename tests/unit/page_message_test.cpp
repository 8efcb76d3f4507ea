/*
 * Feeds raw JSON texts to parse_account_ipc_msg and checks which ones become a message and which
 * are refused. One table pairs each accepted text with the exact NotifyMsg, UnreadSyncMsg or
 * ShortcutMsg it must produce; the other two hold texts for which ok() must be false. The tests
 * share no state, so a new message kind needs entries in both the accepted and the dropped table.
 */
#include "workspaces/page_message.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaret::workspaces {
namespace {

TEST(AccountIpcMsg, Accepted) {
    struct Case {
        const char* text;
        AccountIpcMsg expected;
    };
    // Unknown extra keys are ignored, and a shortcut's index may be null or left out, both giving
    // an empty index. The count 4294967295 is the largest 32-bit unsigned value and must come
    // through whole.
    const Case cases[] = {
        {R"({"kind":"notify","title":"A","body":"B"})", NotifyMsg{"A", "B"}},
        {R"({"kind":"notify","title":"","body":"","extra":[1]})", NotifyMsg{"", ""}},
        {R"({"kind":"unread_sync","count":3,"title":"(3) Zalo"})", UnreadSyncMsg{3, "(3) Zalo"}},
        {R"({"kind":"unread_sync","count":4294967295,"title":""})", UnreadSyncMsg{4294967295u, ""}},
        {R"({"kind":"shortcut","action":"switch_index","index":2})",
         ShortcutMsg{"switch_index", 2}},
        {R"({"kind":"shortcut","action":"open_help","index":null})", ShortcutMsg{"open_help", {}}},
        {R"({"kind":"shortcut","action":"toggle_sidebar"})", ShortcutMsg{"toggle_sidebar", {}}},
        {" {\"kind\":\"shortcut\",\"action\":\"x\"} \n", ShortcutMsg{"x", {}}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_account_ipc_msg(c.text);
        // Stops the test at a refused text, because the next line dereferences the result.
        ASSERT_TRUE(parsed.ok()) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(AccountIpcMsg, Dropped) {
    // The count 4294967296 is one above the 32-bit range and must be refused, not wrapped to 0.
    // Numbers must be written as integers, so even 1.0 fails as an index.
    const char* cases[] = {
        "",
        "not json",
        "[1]",
        R"({"title":"A","body":"B"})",
        R"({"kind":"Notify","title":"A","body":"B"})",
        R"({"kind":"notify","title":"A"})",
        R"({"kind":"notify","title":1,"body":"B"})",
        R"({"kind":"unread_sync","count":-1,"title":""})",
        R"({"kind":"unread_sync","count":4294967296,"title":""})",
        R"({"kind":"unread_sync","count":1.5,"title":""})",
        R"({"kind":"unread_sync","count":"3","title":""})",
        R"({"kind":"unread_sync","title":""})",
        R"({"kind":"shortcut"})",
        R"({"kind":"shortcut","action":"switch_index","index":-1})",
        R"({"kind":"shortcut","action":"switch_index","index":"1"})",
        R"({"kind":"shortcut","action":"switch_index","index":1.0})",
        R"({"kind":"notify","title":"A","body":"B"} x)",
        R"({"kind":"notify","title":"A","body":"B"}{})",
        R"({"kind":"notify","kind":"shortcut","action":"x","title":"A","body":"B"})",
        R"({"kind":"notify","title":"A","body":"B","extra":[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]})",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parse_account_ipc_msg(text).ok()) << text;
    }
}

// A NUL byte would end the text for nlohmann's lexer and hide what follows.
TEST(AccountIpcMsg, DroppedWithANulByte) {
    using namespace std::string_literals;
    // The s suffix keeps the length, so the NUL bytes stay in the string instead of ending it.
    const std::string cases[] = {
        R"({"kind":"notify","title":"","body":"","extra":[1]})"s + "\0\0\0 1"s,
        R"({"kind":"notify","title":"A","body":"B"})"s + "\0"s,
        "\0"s + R"({"kind":"notify","title":"A","body":"B"})"s,
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_account_ipc_msg(text).ok()) << text.size();
    }
}

}  // namespace
}  // namespace lumaret::workspaces
