/*
 * Pins down, in tables of examples, how a web address is judged to belong to the chat service.
 * Extracting the host comes first, since the other rules depend on whose address it really is.
 * Page addresses are judged most loosely, origins more strictly, and the list of notification
 * origins is built from the deployment's start address and web domains. The same Deployment can
 * therefore accept a host as a page and refuse it as an origin, as with the content-delivery host.
 */
#include "workspaces/address.h"

#include <gtest/gtest.h>

namespace lumaret::workspaces {
namespace {

// The start host is a subdomain of the first chat domain, so the start address and the bare domain
// are different origins.
Deployment chat_deployment() {
    Deployment d;
    d.chat_start_url = "https://chat.zalo.me/";
    d.chat_domains = {"zalo.me", "zaloapp.com"};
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
    // A domain matches itself or a name that ends in a dot and the domain, so "notzalo.me" fails.
    // Case and outer blanks are ignored. about:blank has to match as a whole, which is why
    // "about:blank#x" fails.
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

TEST(IsChatOrigin, Table) {
    auto d = chat_deployment();
    struct Case {
        const char* origin;
        bool chat;
    };
    // An origin is a scheme, host and optional port, so a path or a user name makes the text fail
    // even on a chat host.
    const Case cases[] = {
        {"https://chat.zalo.me", true},
        {"HTTPS://Chat.Zalo.Me", true},
        {"https://zaloapp.com", true},
        {"https://chat.zalo.me:8443", true},
        {"http://chat.zalo.me", false},   // the service is https
        {"https://s120.zadn.vn", false},  // content-delivery host
        {"https://notzalo.me", false},
        {"https://zalo.me.evil.example", false},
        {"https://chat.zalo.me/path", false},
        {"https://user@chat.zalo.me", false},
        {"https://evil.example?@chat.zalo.me", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_chat_origin(c.origin, d), c.chat) << c.origin;
    }
    // A local test site on plain http counts only because it is its start address.
    Deployment local;
    local.chat_start_url = "http://127.0.0.1:4321/app";
    local.chat_domains = {"127.0.0.1"};
    local.cdn_domain = "localhost";
    EXPECT_TRUE(is_chat_origin("http://127.0.0.1:4321", local));
    EXPECT_TRUE(is_chat_origin("https://127.0.0.1", local));
    EXPECT_FALSE(is_chat_origin("http://localhost:4321", local));
    EXPECT_FALSE(is_chat_origin("http://127.0.0.10:4321", local));
}

TEST(NotificationOrigins, TheStartAddressAndEachWebDomain) {
    EXPECT_EQ(notification_origins(chat_deployment()),
              (std::vector<std::string>{"https://chat.zalo.me", "https://zalo.me",
                                        "https://zaloapp.com"}));
    Deployment local;
    local.chat_start_url = " HTTP://User@127.0.0.1:4321/app?x#y ";
    local.chat_domains = {" 127.0.0.1 ", "", "Chat.E2E.Test"};
    local.cdn_domain = "localhost";
    // The start address loses its blanks, user name, path, query and fragment and is lower-cased,
    // but keeps http and port 4321. Each domain then follows with https, trimmed and lower-cased,
    // and the empty entry is skipped.
    EXPECT_EQ(notification_origins(local),
              (std::vector<std::string>{"http://127.0.0.1:4321", "https://127.0.0.1",
                                        "https://chat.e2e.test"}));
    // Default ports are left out, as the engine writes origins; a start
    // address off the web domains grants nothing of its own.
    Deployment odd;
    odd.chat_start_url = "https://files.zadn.vn:443/";
    odd.chat_domains = {"zalo.me"};
    odd.cdn_domain = "zadn.vn";
    // The start host lies under the content-delivery domain and not under a web domain, so just
    // the web domain is left.
    EXPECT_EQ(notification_origins(odd), (std::vector<std::string>{"https://zalo.me"}));
    odd.chat_start_url = "https://chat.zalo.me:443/";
    EXPECT_EQ(notification_origins(odd),
              (std::vector<std::string>{"https://chat.zalo.me", "https://zalo.me"}));
}

}  // namespace
}  // namespace lumaret::workspaces
