#pragma once
// The pages a workspace view shows in place of the chat page: after its web
// process stopped for good, and after a load that failed. Built here, in
// the interface language and the program's theme, so they are the same on
// every platform.

#include <string>
#include <string_view>

#include "platform/web_view.h"

namespace lumaret::workspaces {

struct PageLook {
    std::string workspace_name;
    bool vietnamese = false;
    bool dark = false;
};

struct LocalPageText {
    std::string heading;
    std::string explanation;
    std::string retry_note;  // empty: the page is not tried again by itself
    std::string button;
};

LocalPageText stopped_page_text(bool vietnamese);
LocalPageText load_failed_text(const platform::LoadFailure& failure, bool vietnamese);

// Text as HTML character data or attribute value.
std::string html_escape(std::string_view text);

// The page's button goes to `chat_url`, the chat page, as a link would.
std::string stopped_page_html(const PageLook& look, const std::string& chat_url);
std::string load_failed_page_html(const PageLook& look, const platform::LoadFailure& failure,
                                  const std::string& chat_url);

}  // namespace lumaret::workspaces
