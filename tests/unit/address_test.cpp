/*
 * Checks how the host is cut out of an address and which addresses count as part of the chat
 * service. Both tests are tables of literal cases, and a failing row prints its address. The
 * second table runs against one fixed deployment, so changing its domains changes which rows hold.
 */
#include "workspaces/address.h"

#include <gtest/gtest.h>

namespace lumaret::workspaces {
namespace {

Deployment chat_deployment() {
    Deployment d;
    d.chat_start_url = "https://chat.zalo.me/";
    d.chat_domains = {"zalo.me", "zaloapp.com"};
    // Kept apart from the chat domains, so s120.zadn.vn can match through cdn_domain alone.
    d.cdn_domain = "zadn.vn";
    return d;
}

TEST(UrlHost, Table) {
    struct Case {
        const char* url;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"https://chat.zalo.me/", "chat.zalo.me"},
        {"http://zalo.me", "zalo.me"},
        {"https://user:pw@chat.zalo.me:443/x", "chat.zalo.me"},
        {"https://a@b@zalo.me/", "zalo.me"},
        {"https://[::1]:8080/x", "::1"},
        {"https://[fe80::1/", "fe80::1"},
        {"https://zalo.me:8443", "zalo.me"},
        {"ftp://zalo.me/", std::nullopt},
        {"zalo.me", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://:80/", std::nullopt},
        {"https:// zalo.me /", "zalo.me"},
        // The authority ends at ? # and backslash as it does in the browser.
        {"https://evil.example?@zalo.me", "evil.example"},
        {"https://evil.example#@zalo.me", "evil.example"},
        {"https://evil.example\\@zalo.me", "evil.example"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
    }
}

TEST(IsChatAddress, Table) {
    auto d = chat_deployment();
    struct Case {
        const char* url;
        bool allowed;
    };
    // A domain matches whole or after a dot, so notzalo.me and zalo.me.evil.example both fail.
    // about:blank passes only as the entire address.
    const Case cases[] = {
        {"https://chat.zalo.me/", true},
        {"  HTTPS://Chat.ZALO.me/index  ", true},
        {"https://zaloapp.com", true},
        {"https://s120.zadn.vn/x.png", true},
        {"https://USER@Chat.Zalo.Me/", true},
        {"about:blank", true},
        {"ABOUT:BLANK", true},
        {"about:blank#x", false},
        {"data:text/html,hi", true},
        {"https://notzalo.me/", false},
        {"https://zalo.me.evil.example/", false},
        {"https://evil.example/zalo.me", false},
        {"https://zalo.me@evil.example/", false},
        {"https://evil.example?@chat.zalo.me", false},
        {"mailto:a@zalo.me", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_chat_address(c.url, d), c.allowed) << c.url;
    }
}

}  // namespace
}  // namespace lumaret::workspaces
