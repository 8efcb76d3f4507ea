#include "util/resources.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fakes.h"
#include "updater/update_info.h"

namespace lumaret {
namespace {

const std::filesystem::path kPageDir =
    std::filesystem::path(LUMARET_SOURCE_DIR) / "src/sidebar/page";

// A part as it goes into the page: without its final newline.
std::string part_text(const std::string& name) {
    auto text = testing::read_file(kPageDir / name);
    EXPECT_FALSE(text.empty()) << name;
    // `back()` needs a non-empty string, and the check above records a failure without returning.
    // Just one newline goes, so a blank last line would stay.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

TEST(Resources, SidebarPageIsItsPartsJoinedByteForByte) {
    std::string page = testing::read_file(kPageDir / "sidebar.html");
    ASSERT_FALSE(page.empty());
    // The script holds the dictionaries' placeholders, so it goes in first.
    for (const std::string part :
         {"sidebar.js", "style.css", "i18n_en.json", "i18n_vi.json", "shortcuts.json"}) {
        SCOPED_TRACE(part);
        const std::string placeholder = "@" + part + "@";
        const auto at = page.find(placeholder);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(page.find(placeholder, at + 1), std::string::npos);
        page.replace(at, placeholder.size(), part_text(part));
    }
    // The page's own fallback for the version line is the program's version.
    const std::string version = "@LUMARET_VERSION@";
    const auto at = page.find(version);
    ASSERT_NE(at, std::string::npos);
    page.replace(at, version.size(), updater::kAppVersion);
    EXPECT_EQ(page.find(version), std::string::npos);
    EXPECT_EQ(resources::sidebar_html(), page);
}

TEST(Resources, SidebarDictionariesHoldTheSameKeysAndOnlyTexts) {
    std::vector<std::pair<std::string, std::set<std::string>>> keys;
    for (const std::string name : {"i18n_en.json", "i18n_vi.json"}) {
        SCOPED_TRACE(name);
        // With exceptions off, malformed JSON gives a discarded value, which is no object, so the
        // next check fails under the file's name.
        const auto dict = nlohmann::json::parse(testing::read_file(kPageDir / name), nullptr,
                                                /*allow_exceptions=*/false);
        ASSERT_TRUE(dict.is_object());
        std::set<std::string> seen;
        for (const auto& [key, value] : dict.items()) {
            EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << key;
            seen.insert(key);
        }
        keys.emplace_back(name, std::move(seen));
    }
    EXPECT_EQ(keys[0].second, keys[1].second);
    // Two empty dictionaries would also compare equal.
    EXPECT_FALSE(keys[0].second.empty());
}

}  // namespace
}  // namespace lumaret
