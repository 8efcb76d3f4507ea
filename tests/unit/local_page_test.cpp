/*
 * Checks the texts and the HTML of two local pages: one for a load that failed and one for a
 * workspace that stopped. The text functions take the language as a bool, true for Vietnamese,
 * while the page functions get it in a PageLook along with the workspace name and the theme. The
 * plain texts are pinned first, then the escaping helper, and the page tests build on both: they
 * look in the finished HTML for what the text functions and html_escape return. A wrong wording
 * therefore shows up in the text tests, a wrong place or a missing escape in the page tests.
 */
#include "workspaces/local_page.h"

#include <gtest/gtest.h>

namespace lumaret::workspaces {
namespace {

using platform::LoadFailure;
using platform::LoadFailureKind;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(LocalPage, EachFailureSaysWhatFailedInBothLanguages) {
    struct Case {
        LoadFailureKind kind;
        const char* en;
        const char* vi;
    };
    const Case cases[] = {
        {LoadFailureKind::Offline, "No network connection", "Không có kết nối mạng"},
        {LoadFailureKind::ProxyUnreachable, "The proxy could not be reached",
         "Không kết nối được tới proxy"},
        {LoadFailureKind::ProxyRefused, "The proxy refused the user name or password",
         "Proxy từ chối tên người dùng hoặc mật khẩu"},
        {LoadFailureKind::Certificate, "The service's certificate is not trusted",
         "Chứng chỉ bảo mật của dịch vụ không đáng tin cậy"},
        {LoadFailureKind::ServerError, "The server answered with an error", "Máy chủ trả về lỗi"},
        {LoadFailureKind::Other, "The page could not be loaded", "Không tải được trang"},
    };
    for (const auto& c : cases) {
        // The word in the third field is a marker that the explanation must not repeat. The status
        // is 0, so the ServerError row runs here without a known status.
        const LoadFailure failure{c.kind, "https://chat.zalo.me/", "detail", 0};
        const auto en = load_failed_text(failure, false);
        const auto vi = load_failed_text(failure, true);
        EXPECT_EQ(en.heading, c.en);
        EXPECT_EQ(vi.heading, c.vi);
        EXPECT_EQ(en.button, "Try again");
        EXPECT_EQ(vi.button, "Thử lại");
        EXPECT_FALSE(en.explanation.empty());
        EXPECT_FALSE(vi.explanation.empty());
        // Equal explanations would mean that one language shows the text of the other.
        EXPECT_NE(en.explanation, vi.explanation);
        // The engine's error text is for the log, not for the user.
        EXPECT_FALSE(contains(en.explanation, "detail"));
        // A certificate failure is the one kind here without a retry note; the other five must
        // have one in both languages.
        const bool retried = c.kind != LoadFailureKind::Certificate;
        EXPECT_EQ(!en.retry_note.empty(), retried) << c.en;
        EXPECT_EQ(!vi.retry_note.empty(), retried) << c.vi;
    }
}

TEST(LocalPage, AServerErrorNamesItsStatus) {
    const LoadFailure failure{LoadFailureKind::ServerError, "", "", 503};
    EXPECT_TRUE(contains(load_failed_text(failure, false).explanation, "(HTTP 503)"));
    EXPECT_TRUE(contains(load_failed_text(failure, true).explanation, "(HTTP 503)"));
    // Status 0 stands for no known status, so the explanation has to leave the number out instead
    // of printing it as 0.
    const LoadFailure unknown{LoadFailureKind::ServerError, "", "", 0};
    EXPECT_FALSE(contains(load_failed_text(unknown, false).explanation, "HTTP"));
}

TEST(LocalPage, TheStoppedPageInBothLanguages) {
    EXPECT_EQ(stopped_page_text(false).heading, "This workspace stopped unexpectedly");
    EXPECT_EQ(stopped_page_text(false).button, "Reload");
    EXPECT_EQ(stopped_page_text(true).heading, "Tài khoản này đã dừng đột ngột");
    EXPECT_EQ(stopped_page_text(true).button, "Tải lại");
    EXPECT_TRUE(stopped_page_text(false).retry_note.empty());
}

TEST(LocalPage, HtmlEscapeCoversMarkupAndQuotes) {
    // The input already holds an entity, and its ampersand is escaped once more, so the reader
    // sees the text as it was typed. Replacing ampersands after the other characters would fail
    // here, since it would also escape the ones just added.
    EXPECT_EQ(html_escape(R"(<b a="1" c='2'>&amp;</b>)"),
              "&lt;b a=&quot;1&quot; c=&#39;2&#39;&gt;&amp;amp;&lt;/b&gt;");
    EXPECT_EQ(html_escape("Công việc"), "Công việc");
}

TEST(LocalPage, TheWorkspaceNameCannotAddMarkup) {
    // The x delimiter is needed because the name contains a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    const std::string name = R"x(<img src=x onerror="alert(1)"> & 'Tôi')x";
    const LoadFailure failure{LoadFailureKind::Offline, "", "", 0};
    for (bool vi : {false, true}) {
        const PageLook look{name, vi, false};
        for (const std::string& html :
             {load_failed_page_html(look, failure, "https://chat.zalo.me/"),
              stopped_page_html(look, "https://chat.zalo.me/")}) {
            EXPECT_FALSE(contains(html, "<img")) << html;
            EXPECT_FALSE(contains(html, "onerror=\"")) << html;
            // The two checks above would also pass if the name were left out, so this one requires
            // it to be there in its escaped form.
            EXPECT_TRUE(contains(html, "<div class=\"name\">" + html_escape(name) + "</div>"));
        }
    }
}

TEST(LocalPage, PagesFollowTheLanguageAndTheTheme) {
    const LoadFailure failure{LoadFailureKind::ProxyRefused, "", "", 0};
    const std::string url = "https://chat.zalo.me/?a=1&b=2";
    struct Case {
        bool vi;
        bool dark;
        const char* root;
    };
    // The root tag is matched up to its closing bracket, so a dark class left on a light page
    // fails too.
    for (const Case& c : {Case{false, false, "<html lang=\"en\">"},
                          Case{false, true, "<html lang=\"en\" class=\"dark\">"},
                          Case{true, false, "<html lang=\"vi\">"},
                          Case{true, true, "<html lang=\"vi\" class=\"dark\">"}}) {
        const PageLook look{"Work", c.vi, c.dark};
        const auto failed = load_failed_page_html(look, failure, url);
        const auto text = load_failed_text(failure, c.vi);
        EXPECT_TRUE(contains(failed, c.root)) << c.root;
        EXPECT_TRUE(contains(failed, "<h1>" + html_escape(text.heading) + "</h1>"));
        EXPECT_TRUE(contains(failed, ">" + text.button + "</a>"));
        // The ampersand in the address has to be escaped inside the attribute; the browser turns
        // it back when the link is followed.
        EXPECT_TRUE(contains(failed, "href=\"https://chat.zalo.me/?a=1&amp;b=2\""));
        const auto stopped = stopped_page_html(look, url);
        EXPECT_TRUE(contains(stopped, c.root));
        EXPECT_TRUE(contains(stopped, "<h1>" + stopped_page_text(c.vi).heading + "</h1>"));
        EXPECT_TRUE(contains(stopped, ">" + stopped_page_text(c.vi).button + "</a>"));
    }
}

}  // namespace
}  // namespace lumaret::workspaces
