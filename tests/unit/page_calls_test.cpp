/*
 * Holds the table of sidebar functions, kSidebarFunctions, to the page's own JavaScript, and holds
 * page_call to the exact script text it builds. The first test scans the page's .js files with a
 * regular expression and compares names and parameter counts with the table in both directions.
 * The others compare whole scripts, so the guard, the escaping and the closing are all pinned. The
 * page files are read through LUMARET_SOURCE_DIR when the test runs, so the source tree must be
 * there.
 */
#include "sidebar/page_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "fakes/fakes.h"
#include "platform/text.h"

namespace lumaret::sidebar {
namespace {

namespace fs = std::filesystem;

// Every `window.__name = function (a, b)` of the page's scripts, with how
// many parameters it takes.
std::map<std::string, size_t> page_functions() {
    // Group 1 is the name without `window.`, group 2 the raw text between the parentheses. A
    // function assigned in another form, such as an arrow function, does not match and would show
    // up as undefined.
    static const std::regex definition(R"(window\.(__\w+)\s*=\s*function\s*\(([^)]*)\))");
    std::map<std::string, size_t> out;
    for (const auto& entry :
         fs::directory_iterator(fs::path(LUMARET_SOURCE_DIR) / "src/sidebar/page")) {
        if (entry.path().extension() != ".js") {
            continue;
        }
        // Kept in a variable because the regex iterator and its matches point into this string.
        const std::string text = testing::read_file(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), definition), end; it != end; ++it) {
            const std::string params = (*it)[2].str();
            size_t count = 0;
            // Commas plus one gives the count: "a, b" has one comma, so 2. A blank list has no
            // comma either and would come out as 1 without this check.
            if (params.find_first_not_of(" \t\n") != std::string::npos) {
                count = 1 + static_cast<size_t>(std::count(params.begin(), params.end(), ','));
            }
            out[(*it)[1].str()] = count;
        }
    }
    return out;
}

TEST(PageCalls, EveryDeclaredFunctionIsDefinedByThePageWithItsArguments) {
    const auto defined = page_functions();
    ASSERT_FALSE(defined.empty());
    std::set<std::string_view> seen;
    for (const auto& fn : kSidebarFunctions) {
        SCOPED_TRACE(std::string(fn.name));
        EXPECT_TRUE(seen.insert(fn.name).second) << "declared twice";
        auto it = defined.find(std::string(fn.name));
        // Has to stop the test, since the next line dereferences the iterator.
        ASSERT_NE(it, defined.end()) << "the page does not define it";
        EXPECT_EQ(it->second, fn.args.size());
    }
    // And the page has none for the program that the table leaves out.
    for (const auto& [name, params] : defined) {
        EXPECT_TRUE(seen.contains(name)) << name << " is not declared";
    }
}

TEST(PageCalls, CallsWithoutArgumentsKeepTheirScript) {
    EXPECT_EQ(page_call(kOpenAddModal), "window.__openAddModal && window.__openAddModal();");
    EXPECT_EQ(page_call(kOpenHelpModal), "window.__openHelpModal && window.__openHelpModal();");
}

TEST(PageCalls, TextArrivesAsTheSameStringAndCannotLeaveItsLiteral) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {R"(/media/u/My "Drive" 'x' \ end)", R"("/media/u/My \"Drive\" 'x' \\ end")"},
        {"</script><script>alert(1)</script>",
         R"("\u003c/script>\u003cscript>alert(1)\u003c/script>")"},
        {"<!-- x", R"("\u003c!-- x")"},
        // Line terminators in older engines, even inside a string.
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"tab\tline\n\r", R"("tab\tline\n\r")"},
        {"caf\xff", "\"caf\xEF\xBF\xBD\""},
        {"Sao lưu 🙂", "\"Sao lưu 🙂\""},
    };
    const std::string open = "window.__setDefaultBackupDir && window.__setDefaultBackupDir(";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string script = page_call(kSetDefaultBackupDir, c.text);
        EXPECT_EQ(script, open + c.literal + ");");
        EXPECT_EQ(script.find('<'), std::string::npos);
        EXPECT_EQ(script.find("\u2028"), std::string::npos);
        EXPECT_EQ(script.find("\u2029"), std::string::npos);
        // Reading the literal back gives the text after UTF-8 repair, which differs from the input
        // only in the row with the invalid byte.
        EXPECT_EQ(nlohmann::json::parse(c.literal).get<std::string>(),
                  platform::text::make_valid_utf8(c.text));
    }
}

TEST(PageCalls, ASnapshotIsItsJsonTextWithOnlyTheUnsafeCharactersEscaped) {
    const std::string open = "window.__renderState && window.__renderState(";
    // Nothing to escape: the text is the JSON as the golden files hold it.
    const nlohmann::ordered_json plain = {
        {"name", "Support \"VN\""}, {"unread", 5}, {"x", nullptr}};
    // ordered_json keeps the order of insertion, so the dump is name, unread, x.
    EXPECT_EQ(page_call(kRenderState, plain), open + plain.dump() + ");");

    const nlohmann::ordered_json risky = {
        {"name", "</script>\u2028"},
        {"accounts", {{{"name", "a<b"}, {"note", "x\u2029y"}}}},
    };
    const std::string script = page_call(kRenderState, risky);
    // These two checks must stop the test: the substr below relies on both ends being there, and
    // its lengths are unsigned.
    ASSERT_TRUE(script.starts_with(open));
    ASSERT_TRUE(script.ends_with(");"));
    EXPECT_EQ(script.find('<'), std::string::npos);
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    EXPECT_EQ(script.find("\u2029"), std::string::npos);
    // The 2 is the length of the closing ");".
    const std::string body = script.substr(open.size(), script.size() - open.size() - 2);
    // Escaping may change only the spelling, so parsing has to give back an equal value, nested
    // strings included.
    EXPECT_EQ(nlohmann::ordered_json::parse(body), risky);
}

}  // namespace
}  // namespace lumaret::sidebar
