#include "workspaces/bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "util/resources.h"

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
std::string inserted_list(const std::string& script) {
    const std::string_view tmpl = resources::bridge_js();
    const size_t at = tmpl.find(kChatDomainsPlaceholder);
    const std::string_view before = tmpl.substr(0, at);
    const std::string_view after = tmpl.substr(at + kChatDomainsPlaceholder.size());
    EXPECT_GE(script.size(), before.size() + after.size());
    EXPECT_EQ(std::string_view(script).substr(0, before.size()), before);
    EXPECT_EQ(std::string_view(script).substr(script.size() - after.size()), after);
    return script.substr(before.size(), script.size() - before.size() - after.size());
}

TEST(BridgeScript, ResourceIsTheSourceFileWithOnePlaceholder) {
    auto source =
        testing::read_file(std::filesystem::path(LUMARET_SOURCE_DIR) / "src/workspaces/bridge.js");
    ASSERT_FALSE(source.empty());
    const std::string_view tmpl = resources::bridge_js();
    EXPECT_EQ(tmpl, source);
    const size_t first = tmpl.find(kChatDomainsPlaceholder);
    ASSERT_NE(first, std::string_view::npos);
    EXPECT_EQ(tmpl.find(kChatDomainsPlaceholder, first + 1), std::string_view::npos);
}

TEST(BridgeScript, FillsInTheWebDomainsOnly) {
    const auto script = bridge_script(deployment_with({"zalo.me", "zaloapp.com"}, "zadn.vn"));
    EXPECT_EQ(script.find(kChatDomainsPlaceholder), std::string::npos);
    EXPECT_EQ(inserted_list(script), R"(["zalo.me","zaloapp.com"])");
    // The content-delivery domain serves anyone's uploads: never trusted.
    EXPECT_EQ(script.find("zadn.vn"), std::string::npos);
}

TEST(BridgeScript, DomainsAreTrimmedLowerCasedAndBlankOnesDropped) {
    struct Case {
        std::vector<std::string> domains;
        std::string expected;
    };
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
    ASSERT_TRUE(parsed.is_array()) << list;
    // Invalid UTF-8 is replaced, not passed on and not a failure.
    std::vector<std::string> expected = hostile;
    expected.back() =
        "bad\xEF\xBF\xBD\xEF\xBF\xBD"
        "utf8";
    EXPECT_EQ(parsed.get<std::vector<std::string>>(), expected);
}

TEST(BridgeScript, IsAboutFiveKilobytes) {
    const auto script = bridge_script(deployment_with({"zalo.me", "zaloapp.com"}));
    EXPECT_GT(script.size(), 4000u);
    EXPECT_LT(script.size(), 6500u);
}

}  // namespace
}  // namespace lumaret::workspaces
