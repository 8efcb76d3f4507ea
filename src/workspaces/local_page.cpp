/*
 * Builds complete HTML pages that stand in for the chat page, each with one link back to it. A
 * public page function picks the wording for the situation and language, then page_html places it
 * in a shared frame with inline styles. Text that varies is passed through html_escape at the
 * point where it enters the markup, so the wording functions return plain text and must not escape
 * it themselves. Nothing here loads, retries or counts anything; the wording only describes what
 * the caller does.
 */
#include "workspaces/local_page.h"

namespace lumaret::workspaces {
namespace {

using platform::LoadFailureKind;

// A status of 0 means there is none to show and leaves the text as it is; 503 appends " (HTTP
// 503)".
std::string with_status(std::string text, unsigned status) {
    if (status != 0) {
        text += " (HTTP " + std::to_string(status) + ")";
    }
    return text;
}

// The sidebar's colours, so the page looks like part of the program.
constexpr const char* kStyle =
    ":root{--bg:#F2F2F7;--text:#1D1D1F;--sub:#6E6E73;--accent:#007AFF;--on-accent:#FFFFFF;"
    "color-scheme:light}"
    "html.dark{--bg:#1C1C1E;--text:#F5F5F7;--sub:#98989D;--accent:#0A84FF;color-scheme:dark}"
    "html,body{height:100%;margin:0}"
    "body{display:flex;align-items:center;justify-content:center;background:var(--bg);"
    "color:var(--text);font-family:system-ui,-apple-system,'Segoe UI',Cantarell,sans-serif}"
    "main{max-width:30em;padding:24px;text-align:center}"
    ".name{color:var(--sub);font-size:13px;font-weight:600;margin-bottom:10px;"
    "overflow-wrap:anywhere}"
    "h1{font-size:20px;font-weight:600;margin:0 0 12px}"
    "p{color:var(--sub);font-size:14px;line-height:1.5;margin:0 0 8px}"
    ".button{display:inline-block;margin-top:14px;padding:8px 18px;border-radius:8px;"
    "background:var(--accent);color:var(--on-accent);font-size:14px;font-weight:600;"
    "text-decoration:none}"
    ".button:focus-visible{outline:2px solid var(--text);outline-offset:2px}";

// Joins the page in document order. `kind` and kStyle go in unescaped, so both have to be fixed
// text from this program, while the workspace name, the wording and the address are escaped here.
std::string page_html(const PageLook& look, const LocalPageText& text, const std::string& url,
                      const char* kind) {
    std::string html = "<!doctype html><html lang=\"";
    html += look.vietnamese ? "vi" : "en";
    html += "\"";
    // Selects the html.dark rule in kStyle, which outranks :root and replaces its colours except
    // --on-accent, so the button's text stays white in both themes.
    if (look.dark) {
        html += " class=\"dark\"";
    }
    // The charset is needed because the Vietnamese wording and workspace names reach the page as
    // raw bytes, not as character references.
    html += "><head><meta charset=\"utf-8\"><title>Lumaret Web</title><style>";
    // Escaping would damage the style sheet: browsers do not decode character references inside a
    // style element, so the quotes around 'Segoe UI' would be lost.
    html += kStyle;
    html += "</style></head><body><main data-page=\"";
    html += kind;
    html += "\"><div class=\"name\">";
    html += html_escape(look.workspace_name);
    html += "</div><h1>";
    html += html_escape(text.heading);
    html += "</h1><p>";
    html += html_escape(text.explanation);
    html += "</p>";
    // An empty note leaves out the whole paragraph, so the page makes no promise of a retry.
    if (!text.retry_note.empty()) {
        html += "<p class=\"note\">" + html_escape(text.retry_note) + "</p>";
    }
    // The address sits in a double-quoted attribute, so it is escaped as well. An address with
    // "?a=1&b=2" is written as "?a=1&amp;b=2", which the browser turns back into the original when
    // the link is followed.
    html += "<a class=\"button\" id=\"retry\" href=\"" + html_escape(url) + "\">";
    html += html_escape(text.button);
    html += "</a></main></body></html>";
    return html;
}

}  // namespace

// The retry note stays empty because the page is not reloaded by itself. The limit of three stops
// within a minute is only quoted here, so the wording has to change along with the code that
// counts them.
LocalPageText stopped_page_text(bool vi) {
    if (vi) {
        return {"Tài khoản này đã dừng đột ngột",
                "Trang của tài khoản đã bị đóng đột ngột ba lần trong vòng một phút nên sẽ "
                "không tự tải lại nữa. Phiên đăng nhập của bạn vẫn được giữ nguyên.",
                "", "Tải lại"};
    }
    return {"This workspace stopped unexpectedly",
            "Its page closed unexpectedly three times within a minute, so it is not "
            "reloaded by itself any more. Your sign-in is kept.",
            "", "Reload"};
}

// Heading and explanation depend on the kind of failure, while the note and button are filled in
// after the switch. There is no default case, so a kind added later would show an empty heading
// and explanation until it gets a case here.
LocalPageText load_failed_text(const platform::LoadFailure& failure, bool vi) {
    LocalPageText text;
    switch (failure.kind) {
        case LoadFailureKind::Offline:
            text.heading = vi ? "Không có kết nối mạng" : "No network connection";
            text.explanation =
                vi ? "Lumaret Web không kết nối được tới dịch vụ chat. Hãy kiểm tra kết nối "
                     "Internet của máy tính."
                   : "Lumaret Web could not reach the chat service. Check that this computer "
                     "is connected to the internet.";
            break;
        case LoadFailureKind::ProxyUnreachable:
            text.heading = vi ? "Không kết nối được tới proxy" : "The proxy could not be reached";
            text.explanation =
                vi ? "Tài khoản này kết nối qua proxy, nhưng proxy không phản hồi hoặc không "
                     "kết nối được. Hãy kiểm tra địa chỉ và cổng của proxy trong mục Chỉnh sửa."
                   : "This workspace connects through a proxy, which did not answer or could "
                     "not connect. Check the proxy's address and port in Edit Workspace.";
            break;
        case LoadFailureKind::ProxyRefused:
            text.heading = vi ? "Proxy từ chối tên người dùng hoặc mật khẩu"
                              : "The proxy refused the user name or password";
            text.explanation =
                vi ? "Hãy kiểm tra tên người dùng và mật khẩu của proxy trong mục Chỉnh sửa."
                   : "Check the proxy's user name and password in Edit Workspace.";
            break;
        case LoadFailureKind::Certificate:
            text.heading = vi ? "Chứng chỉ bảo mật của dịch vụ không đáng tin cậy"
                              : "The service's certificate is not trusted";
            text.explanation =
                vi ? "Kết nối có thể đã bị can thiệp nên trang không được mở. Lumaret Web sẽ "
                     "không tự thử lại."
                   : "Someone may be listening in on the connection, so the page was not "
                     "opened. Lumaret Web does not try again by itself.";
            break;
        // The sentence is left without its full stop so that the status fits before it: 503 gives
        // "The chat service could not show its page (HTTP 503). This is usually temporary." With
        // status 0 the bracketed part is missing and the sentence still reads correctly. The
        // second choice needs its parentheses, since + binds tighter than ?:.
        case LoadFailureKind::ServerError:
            text.heading = vi ? "Máy chủ trả về lỗi" : "The server answered with an error";
            text.explanation =
                with_status(vi ? "Dịch vụ chat hiện không hiển thị được trang"
                               : "The chat service could not show its page",
                            failure.http_status) +
                (vi ? ". Lỗi này thường chỉ là tạm thời." : ". This is usually temporary.");
            break;
        case LoadFailureKind::Other:
            text.heading = vi ? "Không tải được trang" : "The page could not be loaded";
            text.explanation = vi ? "Đã có lỗi khi mở trang chat."
                                  : "Something went wrong while opening the chat page.";
            break;
    }
    // A certificate failure is the one kind with no automatic retry, and its explanation says so
    // itself. The note has to agree with what the caller does, as no retry is started here.
    if (failure.kind != LoadFailureKind::Certificate) {
        text.retry_note =
            vi ? "Lumaret Web sẽ tự động thử lại." : "Lumaret Web tries again by itself.";
    }
    text.button = vi ? "Thử lại" : "Try again";
    return text;
}

// Works byte by byte in a single pass, so the "&" of a reference it has just written is not
// escaped again: "<&" becomes "&lt;&amp;". Bytes of multi-byte UTF-8 characters never equal these
// ASCII characters and are copied unchanged. Both quote characters are covered, so the result fits
// attributes quoted either way.
std::string html_escape(std::string_view text) {
    std::string out;
    // Only a lower bound, since each escaped character grows to four or more bytes; the string
    // still expands when needed.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The wording takes its language from the same `look` that sets the page's lang attribute, so the
// two cannot disagree.
std::string stopped_page_html(const PageLook& look, const std::string& chat_url) {
    return page_html(look, stopped_page_text(look.vietnamese), chat_url, "stopped");
}

std::string load_failed_page_html(const PageLook& look, const platform::LoadFailure& failure,
                                  const std::string& chat_url) {
    return page_html(look, load_failed_text(failure, look.vietnamese), chat_url, "load-failed");
}

}  // namespace lumaret::workspaces
