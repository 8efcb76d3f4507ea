#include "workspaces/bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "platform/web_view.h"
#include "util/resources.h"
#include "workspaces/registry.h"

namespace lumaret::workspaces {
namespace {

Deployment deployment_with(std::vector<std::string> domains, std::string cdn = "cdn.example") {
    Deployment d;
    d.chat_start_url = "https://chat.example/";
    d.chat_domains = std::move(domains);
    d.cdn_domain = std::move(cdn);
    return d;
}

// The text that took the placeholder's place: the script must be the
// template with exactly this inserted.
std::string inserted_text(const std::string& script, std::string_view tmpl,
                          std::string_view placeholder) {
    // The template must hold the placeholder, since the position is used without a check against
    // npos. The tests named ResourceIsTheSourceFileWithOnePlaceholder assert that it occurs
    // exactly once in each template.
    const size_t at = tmpl.find(placeholder);
    const std::string_view before = tmpl.substr(0, at);
    const std::string_view after = tmpl.substr(at + placeholder.size());
    // The fatal ASSERT macros return without a value, so a function that returns a string has to
    // use EXPECT. This length check also rules out a script so short that the head and the tail
    // would overlap.
    EXPECT_GE(script.size(), before.size() + after.size());
    EXPECT_EQ(std::string_view(script).substr(0, before.size()), before);
    EXPECT_EQ(std::string_view(script).substr(script.size() - after.size()), after);
    // With the template "a=X;" and the placeholder "X", the head is 2 bytes and the tail 1. A
    // script "a=[];" of 5 bytes then leaves 5 - 2 - 1 = 2 bytes, the text "[]".
    return script.substr(before.size(), script.size() - before.size() - after.size());
}

std::string inserted_list(const std::string& script) {
    return inserted_text(script, resources::bridge_js(), kChatDomainsPlaceholder);
}

nlohmann::json channel_rule(const std::string& script) {
    const std::string text =
        inserted_text(script, resources::bridge_channel_js(), kChannelRulePlaceholder);
    // The cast gives a value from 0 to 255 whether or not plain char is signed, so a byte 0xE2 is
    // reported as 226 and not as -30. The range lets through printable ASCII only, which keeps the
    // rule on one line.
    for (char ch : text) {
        EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7F)
            << "byte " << static_cast<int>(static_cast<unsigned char>(ch)) << " in " << text;
    }
    // With exceptions off, text that is not JSON gives a discarded value instead of a throw. That
    // value is not an object, so the checks in the calling tests fail in the normal way.
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

TEST(BridgeScript, ResourceIsTheSourceFileWithOnePlaceholder) {
    auto source =
        testing::read_file(std::filesystem::path(LUMARET_SOURCE_DIR) / "src/workspaces/bridge.js");
    // Two empty texts would compare equal below, so an empty source has to stop the test first.
    ASSERT_FALSE(source.empty());
    const std::string_view tmpl = resources::bridge_js();
    EXPECT_EQ(tmpl, source);
    const size_t first = tmpl.find(kChatDomainsPlaceholder);
    ASSERT_NE(first, std::string_view::npos);
    // The search starts one byte after the first hit, so even an overlapping second placeholder
    // would be found. inserted_text splits at the first one only and relies on there being no
    // other.
    EXPECT_EQ(tmpl.find(kChatDomainsPlaceholder, first + 1), std::string_view::npos);
}

TEST(BridgeScript, FillsInTheWebDomainsOnly) {
    const auto script = bridge_script(deployment_with({"zalo.me", "zaloapp.com"}, "zadn.vn"));
    EXPECT_EQ(script.find(kChatDomainsPlaceholder), std::string::npos);
    // The list is compared as text, so the order of the domains and the lack of a space after the
    // comma both count.
    EXPECT_EQ(inserted_list(script), R"(["zalo.me","zaloapp.com"])");
    // The content-delivery domain serves anyone's uploads: never trusted.
    EXPECT_EQ(script.find("zadn.vn"), std::string::npos);
}

TEST(BridgeScript, DomainsAreTrimmedLowerCasedAndBlankOnesDropped) {
    struct Case {
        std::vector<std::string> domains;
        std::string expected;
    };
    // Trimming comes before the blank check: three spaces are dropped just like an empty text, and
    // a tab goes as well as a space. With no domains the script still gets an array, "[]", so the
    // template around it stays valid.
    const std::vector<Case> cases = {
        {{" Chat.Example ", "WEB.example\t"}, R"(["chat.example","web.example"])"},
        {{"127.0.0.1", "", "   "}, R"(["127.0.0.1"])"},
        {{}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(inserted_list(bridge_script(deployment_with(c.domains))), c.expected);
    }
}

TEST(BridgeScript, NoDomainTextCanLeaveItsStringLiteral) {
    // Each text tries another way out of a string: a closing quote, a backslash before the quote,
    // a raw line break, a closing tag, a line separator, other quote characters and broken UTF-8.
    // They are all in lower case already and have no outer white space, so the expected list can
    // be a copy of the inputs.
    const std::vector<std::string> hostile = {
        "a\"];window.stolen=1;//",
        "b\\\"]",
        "c\n];x=1",
        "d</script>",
        std::string("e\xE2\x80\xA8"  // U+2028 ends a line in older script engines
                    "f"),
        "g'h`${1}",
        std::string("bad\xFF\xFEutf8"),
    };
    const auto script = bridge_script(deployment_with(hostile));
    const std::string list = inserted_list(script);
    // Plain ASCII on one line, and a JSON array of exactly the given texts
    // (lower-cased), so a script engine reads one array literal of strings.
    for (char ch : list) {
        EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7F)
            << "byte " << static_cast<int>(static_cast<unsigned char>(ch)) << " in " << list;
    }
    auto parsed = nlohmann::json::parse(list, nullptr, /*allow_exceptions=*/false);
    // Fatal, because reading anything but an array as a vector of strings would throw.
    ASSERT_TRUE(parsed.is_array()) << list;
    // Invalid UTF-8 is replaced, not passed on and not a failure.
    std::vector<std::string> expected = hostile;
    // Each of the two invalid bytes becomes its own U+FFFD, written EF BF BD, so two of them stand
    // before "utf8". Using back() relies on the invalid text staying last in the list.
    expected.back() =
        "bad\xEF\xBF\xBD\xEF\xBF\xBD"
        "utf8";
    EXPECT_EQ(parsed.get<std::vector<std::string>>(), expected);
}

TEST(BridgeScript, IsAFewKilobytes) {
    const auto script = bridge_script(deployment_with({"zalo.me", "zaloapp.com"}));
    EXPECT_GT(script.size(), 4000u);
    EXPECT_LT(script.size(), 8000u);
}

// ---- the channel script ----

TEST(ChannelScript, ResourceIsTheSourceFileWithOnePlaceholder) {
    auto source = testing::read_file(std::filesystem::path(LUMARET_SOURCE_DIR) /
                                     "src/workspaces/bridge_channel.js");
    ASSERT_FALSE(source.empty());
    const std::string_view tmpl = resources::bridge_channel_js();
    EXPECT_EQ(tmpl, source);
    const size_t first = tmpl.find(kChannelRulePlaceholder);
    ASSERT_NE(first, std::string_view::npos);
    EXPECT_EQ(tmpl.find(kChannelRulePlaceholder, first + 1), std::string_view::npos);
}

// What every channel lets through, from the view's bounds.
const nlohmann::json kLimits = {{"message", platform::kMaxPageMessageBytes},
                                {"count", platform::kPageMessageFloodCount},
                                {"bytes", platform::kPageMessageFloodBytes}};

TEST(ChannelScript, ChatRuleHasTheWebDomainsAndHttpsUnlessTheServiceItselfIsHttp) {
    struct Case {
        std::string start;
        std::vector<std::string> domains;
        nlohmann::json expected;
    };
    // In these braced JSON values two plain texts make an array, but an empty pair of braces makes
    // null, and braces around one text can be taken for the text itself. Arrays with fewer than
    // two entries are therefore spelled with json::array.
    const std::vector<Case> cases = {
        {"https://chat.zalo.me/",
         {"zalo.me", "zaloapp.com"},
         {{"kind", "chat"},
          {"domains", {"zalo.me", "zaloapp.com"}},
          {"schemes", nlohmann::json::array({"https:"})},
          {"limits", kLimits}}},
        {"http://127.0.0.1:8080/",
         {" 127.0.0.1 ", "Chat.Example", ""},
         {{"kind", "chat"},
          {"domains", {"127.0.0.1", "chat.example"}},
          {"schemes", {"https:", "http:"}},
          {"limits", kLimits}}},
        {" HTTP://chat.example/",
         {},
         {{"kind", "chat"},
          {"domains", nlohmann::json::array()},
          {"schemes", {"https:", "http:"}},
          {"limits", kLimits}}},
        {"",
         {"zalo.me"},
         {{"kind", "chat"},
          {"domains", nlohmann::json::array({"zalo.me"})},
          {"schemes", nlohmann::json::array({"https:"})},
          {"limits", kLimits}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        auto d = deployment_with(c.domains, "zadn.vn");
        d.chat_start_url = c.start;
        const auto script = chat_channel_script(d);
        EXPECT_EQ(channel_rule(script), c.expected);
        // Anyone's uploads live on the content-delivery domain.
        EXPECT_EQ(script.find("zadn.vn"), std::string::npos);
    }
}

TEST(ChannelScript, NoDomainTextCanLeaveTheRule) {
    const std::vector<std::string> hostile = {"a\"};window.stolen=1;//", "c\n};x=1", "d</script>",
                                              std::string("bad\xFF\xFEutf8")};
    const auto rule = channel_rule(chat_channel_script(deployment_with(hostile)));
    // Fatal, since the key lookup and the conversion below need an object.
    ASSERT_TRUE(rule.is_object());
    std::vector<std::string> expected = hostile;
    expected.back() =
        "bad\xEF\xBF\xBD\xEF\xBF\xBD"
        "utf8";
    EXPECT_EQ(rule["domains"].get<std::vector<std::string>>(), expected);
}

TEST(ChannelScript, SidebarRuleTrustsNoSite) {
    // Equality covers the whole object, so a "domains" or "schemes" key in the sidebar rule would
    // fail here, even with an empty list.
    EXPECT_EQ(channel_rule(sidebar_channel_script()),
              (nlohmann::json{{"kind", "sidebar"}, {"limits", kLimits}}));
}

TEST(ChannelScript, EveryHalfUsesTheSameEvent) {
    // The quotes are part of the search, so the event name must stand as a complete single-quoted
    // literal and not as the start of a longer name. Renaming the event means changing both
    // templates, the constant and the script from ipc_definition_script together.
    const std::string quoted = "'" + std::string(kChannelEvent) + "'";
    EXPECT_NE(std::string_view(resources::bridge_js()).find(quoted), std::string_view::npos);
    EXPECT_NE(std::string_view(resources::bridge_channel_js()).find(quoted),
              std::string_view::npos);
    EXPECT_NE(ipc_definition_script().find(quoted), std::string::npos);
}

}  // namespace
}  // namespace lumaret::workspaces
