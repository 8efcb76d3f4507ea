// The host's calls into the real sidebar page: every declared function is
// there, and text that could end a script or a line arrives as it was sent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sidebar/page_calls.h"
#include "sidebar_page_harness.h"

namespace lumaret::testing {
namespace {

// Quotes, a script end, a comment opening and the line separators.
const std::string kRisky[] = {
    R"(/media/u/My "Drive" 'x' \ end)",
    "</script><script>window.__escaped = true;</script>",
    "<!-- a\u2028b\u2029c",
};

TEST(PageCallsInThePage, EveryDeclaredFunctionIsAFunctionOfTheShippedPage) {
    SidebarPage page;
    ASSERT_TRUE(page.ok());
    for (const auto& fn : sidebar::kSidebarFunctions) {
        EXPECT_EQ(page.eval("return typeof window['" + std::string(fn.name) + "'];"), "function")
            << fn.name;
    }
}

TEST(PageCallsInThePage, RiskyTextArrivesUnchanged) {
    SidebarPage page;
    ASSERT_TRUE(page.ok());
    for (const auto& text : kRisky) {
        SCOPED_TRACE(text);
        page.view().run_script(sidebar::page_call(sidebar::kSetDefaultBackupDir, text));
        EXPECT_EQ(page.eval("return document.getElementById('setDefaultBackupDir').value;"), text);

        App app;
        add_workspace(app, "a", text);
        page.view().run_script(sidebar::page_call(
            sidebar::kRenderState, sidebar::snapshot_value(app::snapshot_input(app))));
        EXPECT_EQ(page.eval("return Array.from(document.querySelectorAll('.acc-row .acc-name'))"
                            ".map(e => e.textContent);"),
                  nlohmann::json::array({text}));
    }
    EXPECT_EQ(page.eval("return window.__escaped === undefined;"), true);
    EXPECT_EQ(page.page_errors(), nlohmann::json::array());
}

}  // namespace
}  // namespace lumaret::testing
