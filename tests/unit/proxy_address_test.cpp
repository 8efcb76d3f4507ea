#include "workspaces/proxy_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumaret::workspaces {
namespace {

using platform::ProxyCredentials;
using platform::ProxySpec;
using Scheme = ProxySpec::Scheme;

ProxySpec proxy(Scheme scheme, std::string host, std::string port,
                std::optional<ProxyCredentials> credentials = std::nullopt) {
    ProxySpec p;
    p.scheme = scheme;
    p.host = std::move(host);
    p.port = std::move(port);
    p.credentials = std::move(credentials);
    return p;
}

TEST(ProxyAddress, BuildsTheAddressOrRefusesIt) {
    struct Case {
        ProxySpec proxy;
        std::optional<std::string> expected;  // nullopt = refused
    };
    const std::vector<Case> cases = {
        {proxy(Scheme::Http, "proxy.example", "8080"), "http://proxy.example:8080"},
        // HTTP credentials answer the challenge; they never go in the address.
        {proxy(Scheme::Http, "proxy.example", "3128", ProxyCredentials{"u@x", "p:w"}),
         "http://proxy.example:3128"},
        {proxy(Scheme::Socks5, "127.1.2.3", "1080"), "socks5://127.1.2.3:1080"},
        {proxy(Scheme::Socks5, "socks.example", "1080", ProxyCredentials{"alice", "s3cret"}),
         "socks5://alice:s3cret@socks.example:1080"},
        {proxy(Scheme::Socks5, "socks.example", "1080",
               ProxyCredentials{"a@b:c/d", "p@ss:w/rd%?#"}),
         "socks5://a%40b%3Ac%2Fd:p%40ss%3Aw%2Frd%25%3F%23@socks.example:1080"},
        {proxy(Scheme::Socks5, "socks.example", "1080",
               ProxyCredentials{"Nguy\xE1\xBB\x85n", "m\xE1\xBA\xADt kh\xE1\xBA\xA9u"}),
         "socks5://Nguy%E1%BB%85n:m%E1%BA%ADt%20kh%E1%BA%A9u@socks.example:1080"},
        {proxy(Scheme::Socks5, "socks.example", "1080", ProxyCredentials{"-._~", "[]!$&'()*+,;="}),
         "socks5://-._~:%5B%5D%21%24%26%27%28%29%2A%2B%2C%3B%3D@socks.example:1080"},
        // A password without a user name has nobody to belong to.
        {proxy(Scheme::Socks5, "socks.example", "1080", ProxyCredentials{"", "orphan"}),
         "socks5://socks.example:1080"},
        {proxy(Scheme::Socks5, "socks.example", "1080", ProxyCredentials{"alice", ""}),
         "socks5://alice:@socks.example:1080"},
        // IPv6: bracketed once, whether or not it came with brackets.
        {proxy(Scheme::Http, "::1", "8080"), "http://[::1]:8080"},
        {proxy(Scheme::Socks5, "[fe80::2]", "1080"), "socks5://[fe80::2]:1080"},
        {proxy(Scheme::Socks5, "FE80::A", "1080", ProxyCredentials{"u", "p"}),
         "socks5://u:p@[FE80::A]:1080"},
        {proxy(Scheme::Http, "::ffff:127.0.0.1", "80"), "http://[::ffff:127.0.0.1]:80"},
        {proxy(Scheme::Http, "my_proxy-1.local", "80"), "http://my_proxy-1.local:80"},
        // Hosts that would change what the address means.
        {proxy(Scheme::Http, "evil@proxy.example", "8080"), std::nullopt},
        {proxy(Scheme::Socks5, "user:pass@proxy.example", "1080"), std::nullopt},
        {proxy(Scheme::Http, "proxy.example/path", "8080"), std::nullopt},
        {proxy(Scheme::Http, "proxy example", "8080"), std::nullopt},
        {proxy(Scheme::Http, "", "8080"), std::nullopt},
        {proxy(Scheme::Http, "[]", "8080"), std::nullopt},
        {proxy(Scheme::Http, "[proxy.example]", "8080"), std::nullopt},
        {proxy(Scheme::Http, "[::1", "8080"), std::nullopt},
        {proxy(Scheme::Http, "proxy.example:3128", "8080"), std::nullopt},
        {proxy(Scheme::Http, "fe80::1%eth0", "8080"), std::nullopt},
        {proxy(Scheme::Http, "proxy.example?x", "8080"), std::nullopt},
        {proxy(Scheme::Http, "proxy.example#x", "8080"), std::nullopt},
        {proxy(Scheme::Http, "pr\xC3\xB4xy.example", "8080"), std::nullopt},
        // Ports.
        {proxy(Scheme::Http, "1", "65535"), "http://1:65535"},
        {proxy(Scheme::Http, "h", "1"), "http://h:1"},
        {proxy(Scheme::Http, "h", "08080"), "http://h:8080"},
        {proxy(Scheme::Socks5, "h", "0001080"), "socks5://h:1080"},
        {proxy(Scheme::Http, "h", "0"), std::nullopt},
        {proxy(Scheme::Http, "h", "00000"), std::nullopt},
        {proxy(Scheme::Http, "h", "65536"), std::nullopt},
        {proxy(Scheme::Http, "h", "123456"), std::nullopt},
        {proxy(Scheme::Http, "h", "99999999999999999999999999"), std::nullopt},
        {proxy(Scheme::Http, "h", ""), std::nullopt},
        {proxy(Scheme::Http, "h", "80a"), std::nullopt},
        {proxy(Scheme::Http, "h", "-80"), std::nullopt},
        {proxy(Scheme::Http, "h", "+80"), std::nullopt},
        {proxy(Scheme::Http, "h", "8 0"), std::nullopt},
        {proxy(Scheme::Http, "h", "0x50"), std::nullopt},
        {proxy(Scheme::Http, "h", "\xD9\xA8"), std::nullopt},  // ARABIC-INDIC DIGIT EIGHT
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("host '" + c.proxy.host + "' port '" + c.proxy.port + "'");
        auto address = proxy_address(c.proxy);
        if (c.expected) {
            ASSERT_TRUE(address.ok()) << address.error();
            EXPECT_EQ(address.value(), *c.expected);
        } else {
            EXPECT_FALSE(address.ok()) << address.value();
        }
    }
}

TEST(ProxyAddress, ErrorsNeverQuoteTheHostOrCredentials) {
    auto address = proxy_address(
        proxy(Scheme::Socks5, "bob:hunter2@proxy", "1080", ProxyCredentials{"bob", "hunter2"}));
    ASSERT_FALSE(address.ok());
    EXPECT_EQ(address.error().find("hunter2"), std::string::npos) << address.error();
    auto port = proxy_address(proxy(Scheme::Socks5, "proxy", "hunter2"));
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().find("hunter2"), std::string::npos) << port.error();
}

TEST(ProxyAddress, PercentEncodesEveryByteButTheUnreservedOnes) {
    std::string every_byte;
    std::string expected;
    const std::string unreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        every_byte += c;
        if (unreserved.find(c) != std::string::npos) {
            expected += c;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            expected += {'%', kHex[b / 16], kHex[b % 16]};
        }
    }
    EXPECT_EQ(percent_encoded(every_byte), expected);
    EXPECT_EQ(percent_encoded(std::string("a\0b", 3)), "a%00b");
    EXPECT_EQ(percent_encoded(""), "");
}

TEST(ProxyAddress, ChallengesMatchTheProxyHostWhateverItsCaseAndBrackets) {
    struct Case {
        std::string proxy_host;
        std::string challenge;
        bool same;
    };
    const std::vector<Case> cases = {
        {"proxy.example", "proxy.example", true},
        {"Proxy.Example", "pROXY.eXAMPLE", true},
        {"::1", "[::1]", true},
        {"[FE80::1]", "fe80::1", true},
        {"proxy.example", "other.example", false},
        {"proxy.example", "proxy.example.", false},
        {"proxy.example", "", false},
        {"127.0.0.1", "127.0.0.10", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_proxy_host(proxy(Scheme::Http, c.proxy_host, "80"), c.challenge), c.same)
            << c.proxy_host << " / " << c.challenge;
    }
}

}  // namespace
}  // namespace lumaret::workspaces
