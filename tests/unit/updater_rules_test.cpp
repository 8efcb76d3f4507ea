// The updater's rules that need no network: versions, addresses, digests
// and the redirect policy of fetch_url (over a fake client).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/log_capture.h"
#include "fakes/update_fakes.h"
#include "updater/fetch.h"
#include "updater/manifest.h"
#include "updater/url.h"
#include "updater/version.h"

namespace lumaret::updater {
namespace {

using testing::FakeHttpClient;
using Outcome = platform::HttpResponse::Outcome;

// Runs the updater's text rules over tables, then drives fetch_url against a FakeHttpClient whose
// answer callback plays the server. The fetch tests set answer before calling fetch_url, and two
// of them read the recorded requests back through last() or urls(). The groups depend on each
// other's wording: a redirect to a refused address must give the same error text that
// validate_update_url gives for that address. A changed message or allow-list rule therefore shows
// up in more than one test.
TEST(ParseVersion, ReadsEachPieceOrZero) {
    struct Case {
        const char* text;
        std::vector<uint32_t> parts;
    };
    // The text is split at the dots and a piece that is not a number counts as 0, so "2..1" gives
    // 2, 0, 1 and "2.x" gives 2, 0. Spaces around the text and leading v's of either case are
    // dropped, and a plus sign before digits is accepted. The largest uint32_t still fits; one
    // more reads as 0. Empty text gives a single 0, not an empty list.
    const std::vector<Case> cases = {
        {"v2.0.10", {2, 0, 10}},
        {"2.1", {2, 1}},
        {"2.0.0-beta", {2, 0, 0}},
        {"", {0}},
        {"  Vv2.+3 ", {2, 3}},
        {"2.-1", {2, 0}},
        {"2..1", {2, 0, 1}},
        {"4294967295", {4294967295u}},
        {"4294967296", {0}},
        {"2.x", {2, 0}},
        {"+", {0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.parts) << c.text;
    }
}

// Either reason is enough. Build 201 is newer even with version 1.0.0, while build 200 is not, so
// the build must be strictly above the threshold. When the build does not decide, the version must
// be later than 2.0.0.
TEST(IsNewerEntry, BuildAboveThresholdOrALaterVersion) {
    struct Case {
        uint32_t build;
        const char* version;
        bool newer;
    };
    const std::vector<Case> cases = {
        {200, "2.0.0", false}, {201, "1.0.0", true},    {0, "v2.0.1", true}, {0, "2.0", false},
        {0, "2", false},       {0, "2.0.0.1", true},    {0, "2.x", false},   {0, "10", true},
        {0, "1.99.99", false}, {200, "2.0.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer_entry(c.build, c.version), c.newer) << c.build << " " << c.version;
    }
}

TEST(ValidateUpdateUrl, HttpsAllowedHostsAndPorts) {
    const std::vector<std::string> allowed = {"updates.example", "dl.example"};
    struct Case {
        const char* url;
        const char* error;  // nullptr: accepted
        // The defaults only fill the rows that expect an error; the loop moves on before it
        // compares these fields for them.
        const char* host = "";
        uint16_t port = 443;
        const char* path = "/";
    };
    const std::vector<Case> cases = {
        {"https://updates.example", nullptr, "updates.example", 443, "/"},
        {"https://updates.example/a//b.zip?x=1#f", nullptr, "updates.example", 443,
         "/a//b.zip?x=1#f"},
        {"https://updates.example:8443/x", nullptr, "updates.example", 8443, "/x"},
        {"https://updates.example:0/", nullptr, "updates.example", 0, "/"},
        {"https://updates.example:+443/", nullptr, "updates.example", 443, "/"},
        {"https://UPDATES.Example /x", nullptr, "UPDATES.Example ", 443, "/x"},
        {"https://updates.example:99999/", "Invalid port in URL: 99999"},
        {"https://updates.example:+/", "Invalid port in URL: +"},
        {"https://updates.example:-/", "Invalid port in URL: -"},
        {"https://updates.example:/", "Invalid port in URL: "},
        {"https://updates.example:44a/", "Invalid port in URL: 44a"},
        {"https://updates.example:-1/", "Invalid port in URL: -1"},
        {"https://Evil.example/x", "Update host not allowed: Evil.example"},
        // Nothing but host and port is read from the authority.
        {"https://updates.example@evil.example/",
         "Update host not allowed: updates.example@evil.example"},
        {"https://evil.example/updates.example", "Update host not allowed: evil.example"},
        {"http://updates.example/x",
         "Only HTTPS update URLs are allowed: http://updates.example/x"},
        {"HTTPS://updates.example/x",
         "Only HTTPS update URLs are allowed: HTTPS://updates.example/x"},
        {"", "Only HTTPS update URLs are allowed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto v = validate_update_url(c.url, allowed);
        if (c.error != nullptr) {
            // An ASSERT leaves the whole test, so the rows after a wrongly accepted address are
            // not run. It must come first because error() is read next.
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error(), c.error);
            continue;
        }
        ASSERT_TRUE(v.ok()) << v.error();
        EXPECT_EQ(v->host, c.host);
        EXPECT_EQ(v->port, c.port);
        EXPECT_EQ(v->path, c.path);
        EXPECT_TRUE(v->secure);
    }
}

// validate_update_url keeps the host as typed, here with capitals and a trailing space.
// request_address must not send that form: it writes the host as the allow-list has it, then the
// port, then the path and query unchanged.
TEST(ValidateUpdateUrl, RequestAddressUsesTheMatchedHost) {
    auto v = validate_update_url("https://UPDATES.Example :8443/a//b?t=1", {"updates.example"});
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(request_address(*v), "https://updates.example:8443/a//b?t=1");
}

// The server's host comes first, without its port, followed by the download hosts in their own
// order. Names are trimmed and lower-cased before comparison, so "Updates.Example" from the
// address and "updates.example" from the list become one entry. The empty name is dropped.
TEST(AllowedUpdateHosts, TheServerAndTheDownloadHosts) {
    Deployment d;
    d.update_base_url = "https://Updates.Example:8443";
    d.update_hosts = {" DL.example", "updates.example", ""};
    EXPECT_EQ(allowed_update_hosts(d), (std::vector<std::string>{"updates.example", "dl.example"}));
    // With no server address nothing is put in front, so the same list now starts with dl.example.
    d.update_base_url.clear();
    EXPECT_EQ(allowed_update_hosts(d), (std::vector<std::string>{"dl.example", "updates.example"}));
}

TEST(Manifest, AddressesAndDigests) {
    EXPECT_EQ(manifest_url("https://u.example", 1712345678901),
              "https://u.example/apps.json?t=1712345678901");

    struct Resolve {
        const char* apk;
        const char* result;  // the address, or the error
        bool ok = true;
    };
    const std::vector<Resolve> resolves = {
        {"/downloads/app.zip", "https://u.example/downloads/app.zip"},
        {"downloads//app.zip", "https://u.example/downloads//app.zip"},
        {"///x", "https://u.example/x"},
        {"", "https://u.example/"},
        {"https://dl.example/a", "https://dl.example/a"},
        {"HTTPS://dl.example/a", "https://u.example/HTTPS://dl.example/a"},
        {"http://dl.example/a", "Insecure HTTP update URL is rejected", false},
    };
    for (const auto& r : resolves) {
        auto got = resolve_download_url("https://u.example//", r.apk);
        ASSERT_EQ(got.ok(), r.ok) << r.apk;
        EXPECT_EQ(got.ok() ? *got : got.error(), r.result) << r.apk;
    }

    const std::string digest(64, 'a');
    // A digest is 64 hex digits. Outer white space is trimmed and letters are lower-cased, so that
    // digests can be compared as plain text.
    EXPECT_EQ(normalise_digest("  " + std::string(64, 'A') + "\t"), digest);
    EXPECT_EQ(normalise_digest(std::string(32, 'F') + std::string(32, '0')),
              std::string(32, 'f') + std::string(32, '0'));
    EXPECT_FALSE(normalise_digest(std::string(63, 'a')));
    EXPECT_FALSE(normalise_digest(std::string(65, 'a')));
    EXPECT_FALSE(normalise_digest(std::string(63, 'a') + "g"));
    // 31 + 1 + 32 makes 64 characters, so the length alone would pass; the space in the middle
    // must be refused, not removed.
    EXPECT_FALSE(normalise_digest(std::string(31, 'a') + " " + std::string(32, 'a')));
    EXPECT_FALSE(normalise_digest(""));
}

// The fetch tests start at u.example and are redirected to dl.example, so both must be on the
// list.
FetchOptions options() {
    FetchOptions o;
    o.allowed_hosts = {"u.example", "dl.example"};
    o.extra_ca_bundle = std::filesystem::path("/ca.pem");
    return o;
}

TEST(FetchUrl, SendsOneGetWithTheUpdatersSettings) {
    FakeHttpClient http;
    http.answer = [](const platform::HttpRequest&) { return FakeHttpClient::body("hello"); };
    std::atomic<bool> cancel{false};
    auto o = options();
    o.cancel = &cancel;
    // The capital in the host is deliberate: the request recorded below must carry the lower-case
    // name, with port and query intact.
    auto body = fetch_url(http, "https://U.example:8443/a?b", 1234, o);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(*body, "hello");
    auto r = http.last();
    EXPECT_EQ(r.url, "https://u.example:8443/a?b");
    EXPECT_EQ(r.user_agent, "LumaretWeb-Updater/2.0");
    EXPECT_EQ(r.max_body, 1234u);
    EXPECT_EQ(r.extra_ca_bundle, std::filesystem::path("/ca.pem"));
    // Compares the address of the flag, not its value. The client has to look at the caller's own
    // flag to notice a cancel that is set while a request is running.
    EXPECT_EQ(r.cancel, &cancel);
    EXPECT_EQ(r.timeouts.resolve, platform::Millis(10000));
    EXPECT_EQ(r.timeouts.connect, platform::Millis(10000));
    EXPECT_EQ(r.timeouts.send, platform::Millis(15000));
    EXPECT_EQ(r.timeouts.receive, platform::Millis(30000));
}

// Five redirects mean at most six requests, counting the first. A sixth redirect ends the fetch
// without a seventh request. A refused target is never requested either: "off the list" stops
// after 2 requests and "to plain http" after 1.
TEST(FetchUrl, FollowsRedirectsOnlyToAllowedHttpsAddressesAtMostFive) {
    struct Case {
        const char* label;
        std::vector<std::string> redirects;  // each hop's target, then the body
        const char* result;                  // the body, or the error
        bool ok;
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"two hops", {"https://dl.example/1", "https://dl.example:444/2"}, "final", true, 3},
        {"five hops",
         {"https://dl.example/1", "https://dl.example/2", "https://dl.example/3",
          "https://dl.example/4", "https://dl.example/5"},
         "final",
         true,
         6},
        {"six hops",
         {"https://dl.example/1", "https://dl.example/2", "https://dl.example/3",
          "https://dl.example/4", "https://dl.example/5", "https://dl.example/6"},
         "Update server redirected too many times",
         false,
         6},
        {"off the list",
         {"https://dl.example/1", "https://evil.example/x"},
         "Update host not allowed: evil.example",
         false,
         2},
        {"to plain http",
         {"http://dl.example/x"},
         "Only HTTPS update URLs are allowed: http://dl.example/x",
         false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeHttpClient http;
        size_t hop = 0;
        http.answer = [&](const platform::HttpRequest&) {
            if (hop < c.redirects.size()) {
                // Codes alternate, 302 for hops 0, 2 and 4 and 307 for the others, so both kinds
                // must be followed. The code is picked before hop++ moves on to the next target.
                const long code = hop % 2 == 0 ? 302 : 307;
                return FakeHttpClient::redirect(c.redirects[hop++], code);
            }
            return FakeHttpClient::body("final");
        };
        auto body = fetch_url(http, "https://u.example/start", 100, options());
        ASSERT_EQ(body.ok(), c.ok);
        EXPECT_EQ(body.ok() ? *body : body.error(), c.result);
        EXPECT_EQ(http.urls().size(), c.requests);
        for (const auto& url : http.urls()) {
            // Requests spell out the port even when it is the default. The shorter prefix for
            // dl.example covers both 443 and the 444 used by "two hops".
            EXPECT_TRUE(url.starts_with("https://u.example:443/") ||
                        url.starts_with("https://dl.example:44"))
                << url;
        }
    }
}

// The option is a duration, but the requests carry a point in time. It has to be worked out once
// per fetch: if each hop started its own five seconds, a chain of redirects could stretch the
// total.
TEST(FetchUrl, OneDeadlineCoversTheRedirectsToo) {
    using SteadyClock = std::chrono::steady_clock;
    for (bool with_deadline : {true, false}) {
        SCOPED_TRACE(with_deadline);
        FakeHttpClient http;
        std::vector<std::optional<SteadyClock::time_point>> seen;
        http.answer = [&](const platform::HttpRequest& r) {
            seen.push_back(r.deadline);
            // The request has already been added to seen, so a size of 1 means the first one,
            // which gets the redirect.
            return seen.size() == 1 ? FakeHttpClient::redirect("https://dl.example/next")
                                    : FakeHttpClient::body("final");
        };
        auto opts = options();
        if (with_deadline) {
            opts.deadline = std::chrono::seconds(5);
        }
        // The exact start inside fetch_url cannot be known, so it is bracketed: the deadline must
        // lie between five seconds after this reading and five seconds after the one taken once
        // the call returns.
        const auto before = SteadyClock::now();
        auto body = fetch_url(http, "https://u.example/start", 100, opts);
        const auto after = SteadyClock::now();
        ASSERT_TRUE(body.ok()) << body.error();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], seen[1]);
        if (!with_deadline) {
            EXPECT_FALSE(seen[0]);
            continue;
        }
        ASSERT_TRUE(seen[0]);
        EXPECT_GE(*seen[0], before + std::chrono::seconds(5));
        EXPECT_LE(*seen[0], after + std::chrono::seconds(5));
    }
}

TEST(FetchUrl, EachFailureHasItsTextAndTheDetailIsLogged) {
    struct Case {
        platform::HttpResponse response;
        const char* error;  // nullptr: the body
    };
    // A status of 0 is let through as a success, unlike 199 or 300, which lie just outside the
    // accepted 2xx range.
    platform::HttpResponse unreadable_status = FakeHttpClient::body("x");
    unreadable_status.status = 0;
    platform::HttpResponse short_body = FakeHttpClient::body("par");
    short_body.body_incomplete = true;
    platform::HttpResponse redirect_without_target = FakeHttpClient::status(302);
    const std::vector<Case> cases = {
        {FakeHttpClient::failed(Outcome::InitFailed), "Could not initialize the HTTP client"},
        {FakeHttpClient::failed(Outcome::BadRequest), "Could not create HTTP request"},
        {FakeHttpClient::failed(Outcome::SendFailed), "Failed to send update request"},
        {FakeHttpClient::failed(Outcome::NoResponse), "Update server did not respond"},
        {FakeHttpClient::failed(Outcome::TooLarge),
         "Update response exceeded maximum allowed size"},
        {FakeHttpClient::failed(Outcome::Cancelled), "Update cancelled"},
        {FakeHttpClient::failed(Outcome::TimedOut), "Update server did not answer in time"},
        {FakeHttpClient::status(404), "Update server returned HTTP 404"},
        {FakeHttpClient::status(199), "Update server returned HTTP 199"},
        {FakeHttpClient::status(300), "Update server returned HTTP 300"},
        {redirect_without_target, "Update server returned HTTP 302"},
        {FakeHttpClient::status(204), nullptr},
        {unreadable_status, nullptr},
        // A body cut short is handed on; the caller's checks catch it.
        {short_body, nullptr},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the exact counts below from adding up over the table.
        // It must exist before the fetch starts.
        testing::LogCapture log;
        FakeHttpClient http;
        http.answer = [&](const platform::HttpRequest&) { return c.response; };
        auto body = fetch_url(http, "https://u.example/x", 100, options());
        if (c.error == nullptr) {
            ASSERT_TRUE(body.ok()) << body.error();
            EXPECT_EQ(*body, c.response.body);
            // The log entry is the only sign fetch_url gives of a short body, so it must appear
            // once for that case and not at all for complete ones.
            EXPECT_EQ(log.count(log::kUpdater, "ended early"),
                      c.response.body_incomplete ? 1u : 0u);
            continue;
        }
        ASSERT_FALSE(body.ok());
        EXPECT_EQ(body.error(), c.error);
        // Responses refused for their status have the outcome Ok and carry no client detail. For
        // the others the log must name the host and the client's own message, which the returned
        // error leaves out.
        if (c.response.outcome != Outcome::Ok) {
            EXPECT_EQ(log.count(log::kUpdater, "u.example failed: fake failure"), 1u) << c.error;
        }
    }
}

}  // namespace
}  // namespace lumaret::updater
