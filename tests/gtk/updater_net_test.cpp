// The updater against a local HTTPS server whose certificate the test made:
// the manifest check, the libcurl client's limits, redirects, timeouts and
// certificate checks, and the verified download.

#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/log_capture.h"
#include "fakes/wait_file.h"
#include "platform/gtk/http_client.h"
#include "update_server.h"
#include "updater/download.h"
#include "updater/manifest.h"

namespace lumaret::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::UpdateServer;

// One client serves the tests here, built at the first call and kept until the process ends. What
// differs between tests, such as the CA and the timeouts, goes in with each call's options.
platform::HttpClient& client() {
    static auto http = platform::make_curl_http_client();
    return *http;
}

const std::string kDigest = std::string(64, 'a');

// The fields are raw JSON placed after a comma, so they must not be empty: "version":"1.0" gives
// an object with id, name and version.
std::string entry(const std::string& fields) {
    return R"({"id":"lumaret-web","name":"Lumaret Web",)" + fields + "}";
}
// An empty list gives {"apps":[]}, a valid manifest of 11 bytes that offers nothing.
std::string apps(const std::vector<std::string>& entries) {
    std::string out = R"({"apps":[)";
    for (size_t i = 0; i < entries.size(); ++i) {
        out += (i ? "," : "") + entries[i];
    }
    return out + "]}";
}
// The extra text lands right after the digest's closing quote, so it has to bring its own leading
// comma, as in ,"apkUrl":"/pkg".
std::string offer(const std::string& version, const std::string& more = "") {
    return apps({entry(R"("version":")" + version + R"(","sha256":")" + kDigest + "\"" + more)});
}

TEST(UpdateCheck, ManifestCasesThroughTheServer) {
    UpdateServer server;
    ASSERT_TRUE(server.ok());
    const std::string base = server.base();
    // A non-empty error is checked first and ends the case; the fields from url on count only when
    // offered is true.
    struct Expect {
        // An error text, no update, or the offer's download address, build,
        // whats_new and digest.
        std::string error{};
        bool offered = false;
        std::string url{};
        uint32_t build = 0;
        std::string digest = kDigest;
        std::string whats_new{};
    };
    auto none = Expect{};
    auto err = [](std::string e) { return Expect{std::move(e)}; };
    // The build defaults to 0, the value expected when the manifest has no buildCode.
    auto at = [&](std::string url, uint32_t build = 0) {
        Expect e;
        e.offered = true;
        e.url = std::move(url);
        e.build = build;
        return e;
    };
    struct Case {
        const char* label;
        std::string manifest;
        Expect expect;
    };
    std::vector<Case> cases = {
        {"build 200 is not newer",
         apps({entry(R"("version":"2.0.0","buildCode":200,"sha256":")" + kDigest + "\"")}), none},
        {"build 201 beats the version",
         apps({entry(R"("version":"1.0.0","buildCode":201,"sha256":")" + kDigest + "\"")}),
         at(base + "/", 201)},
        {"v2.0.1", offer("v2.0.1"), at(base + "/")},
        {"2.0", offer("2.0"), none},
        {"2", offer("2"), none},
        {"2.0.0.1", offer("2.0.0.1"), at(base + "/")},
        {"2.x", offer("2.x"), none},
        {"10", offer("10"), at(base + "/")},
        {"a relative address", offer("2.1", R"(,"apkUrl":"/downloads/app.zip")"),
         at(base + "/downloads/app.zip")},
        {"an inner double slash", offer("2.1", R"(,"apkUrl":"downloads//app.zip")"),
         at(base + "/downloads//app.zip")},
        {"an absolute address", offer("2.1", R"(,"apkUrl":")" + base + R"(/pkg")"),
         at(base + "/pkg")},
        {"HTTPS in capitals is a path", offer("2.1", R"(,"apkUrl":"HTTPS://x/y")"),
         at(base + "/HTTPS://x/y")},
        {"plain http", offer("2.1", R"(,"apkUrl":"http://127.0.0.1/pkg")"),
         err("Insecure HTTP update URL is rejected")},
        {"a host off the list",
         offer("2.1",
               R"(,"apkUrl":"https://localhost:)" + std::to_string(server.port()) + R"(/p")"),
         err("Update host not allowed: localhost")},
        {"snake-case keys read as defaults",
         apps({entry(R"("version":"2.1","build_code":999,"download_url":"https://x/y","sha256":")" +
                     kDigest + "\"")}),
         at(base + "/", 0)},
        {"only the first entry of the id counts",
         apps({entry(R"("version":"2.0.0","sha256":")" + kDigest + "\""),
               entry(R"("version":"3.0.0","sha256":")" + kDigest + "\"")}),
         none},
        {"another program's entry", apps({R"({"id":"other","name":"O","version":"9"})"}), none},
        {"a digest in capitals with spaces",
         apps({entry(R"("version":"2.1","sha256":"  )" + std::string(64, 'F') + " \"")}),
         [&] {
             // The 64 capital F's and the spaces around them must come out trimmed and in lower
             // case. The lambda is called on the spot because at() has no parameter for the
             // digest.
             auto e = at(base + "/");
             e.digest = std::string(64, 'f');
             return e;
         }()},
        {"63 digits", apps({entry(R"("version":"2.1","sha256":")" + std::string(63, 'a') + "\"")}),
         err("Update manifest missing valid SHA-256 checksum")},
        {"a g", apps({entry(R"("version":"2.1","sha256":")" + std::string(63, 'a') + "g\"")}),
         err("Update manifest missing valid SHA-256 checksum")},
        {"no digest", apps({entry(R"("version":"2.1")")}),
         err("Update manifest missing valid SHA-256 checksum")},
        {"not newer needs no digest", apps({entry(R"("version":"1.0")")}), none},
        {"no apps", R"({"applications":[]})", err("Invalid apps.json: missing \"apps\"")},
        {"no version", apps({R"({"id":"lumaret-web","name":"L"})"}),
         err("Invalid apps.json: missing \"apps[0].version\"")},
        {"a build code as text", apps({entry(R"("version":"2.1","buildCode":"201")")}),
         err("Invalid apps.json: \"apps[0].buildCode\" must be an integer")},
        {"a bad entry of another program",
         apps({entry(R"("version":"2.1","sha256":")" + kDigest + "\""), R"({"id":"x"})"}),
         err("Invalid apps.json: missing \"apps[1].name\"")},
        {"invalid UTF-8 is replaced",
         apps({entry(R"("version":"2.1","whatsNew":"caf)" + std::string("\xe9") +
                     R"(","sha256":")" + kDigest + "\"")}),
         [&] {
             auto e = at(base + "/");
             // The lone byte E9 is not valid UTF-8; it becomes U+FFFD, which is the three bytes EF
             // BF BD.
             e.whats_new = "caf\xef\xbf\xbd";
             return e;
         }()},
    };
    // The cases share one server, and each overwrites apps.json before its check. A failed ASSERT
    // ends the whole test, not just its case; the trace names the case it happened in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.put("apps.json", c.manifest);
        auto checked = check_for_update(client(), base, server.options());
        const Expect& e = c.expect;
        if (!e.error.empty()) {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), e.error);
            continue;
        }
        ASSERT_TRUE(checked.ok()) << checked.error();
        ASSERT_EQ(checked->has_value(), e.offered);
        if (!e.offered) {
            continue;
        }
        // The first star opens the Result, the second the optional inside it; both were checked
        // above.
        const UpdateInfo& u = **checked;
        EXPECT_EQ(u.download_url, e.url);
        EXPECT_EQ(u.build_code, e.build);
        EXPECT_EQ(u.sha256, e.digest);
        EXPECT_EQ(u.whats_new, e.whats_new);
    }
    // Each check asked for the manifest with a fresh cache breaker and the
    // updater's user agent.
    auto requests = server.requests();
    // Exactly one request per case also shows that a failed check is not retried and that an
    // offered package is not fetched during the check.
    ASSERT_EQ(requests.size(), cases.size());
    // Milliseconds since 1970 have 13 digits from 2001 until 2286, so a time in seconds, with 10
    // digits, would not match.
    const std::regex manifest_path(R"(/apps\.json\?t=\d{13})");
    for (const auto& [path, agent] : requests) {
        EXPECT_TRUE(std::regex_match(path, manifest_path)) << path;
        EXPECT_EQ(agent, "LumaretWeb-Updater/2.0");
    }
}

TEST(UpdateCheck, TheCacheBreakerIsTheTimeInMilliseconds) {
    UpdateServer server;
    ASSERT_TRUE(server.ok());
    server.put("apps.json", apps({}));
    auto ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The two readings bracket the call, and the limits are inclusive because the check may fall
    // within the same millisecond as either.
    const auto before = ms();
    auto checked = check_for_update(client(), server.base(), server.options());
    const auto after = ms();
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string path = server.requests()[0].first;
    // Adding 2 skips "t=", so "/apps.json?t=1700000000000" gives 1700000000000, a value too large
    // for a 32-bit int.
    const long long t = std::stoll(path.substr(path.find("t=") + 2));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

// The steps share one server and change its manifest as they go, so their order matters: each
// relies on the apps.json the step before left behind.
TEST(UpdateCheck, ServerFailuresBecomeTheirTexts) {
    UpdateServer server;
    ASSERT_TRUE(server.ok());
    const auto options = server.options();
    // A manifest one byte over the limit, and one exactly at it.
    std::string big = apps({});
    // The 11 bytes of the empty manifest are padded to the limit plus one. Spaces after the object
    // are valid JSON, so the size alone decides, and dropping one space below gives exactly the
    // limit.
    big.append(kMaxManifestBytes + 1 - big.size(), ' ');
    server.put("apps.json", big);
    auto over = check_for_update(client(), server.base(), options);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Update response exceeded maximum allowed size");
    big.pop_back();
    server.put("apps.json", big);
    auto at_limit = check_for_update(client(), server.base(), options);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_FALSE(at_limit->has_value());

    server.remove("apps.json");
    auto missing = check_for_update(client(), server.base(), options);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Update server returned HTTP 404");

    // Without the test CA the server's certificate is not trusted.
    auto untrusted = options;
    untrusted.extra_ca_bundle.reset();
    // With a good manifest back in place, a client that skipped the certificate check would
    // succeed here and be noticed, instead of failing with a 404.
    server.put("apps.json", apps({}));
    auto refused = check_for_update(client(), server.base(), untrusted);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Failed to send update request");
    // Nor is a certificate that names another host.
    auto other_name = options;
    // Without this entry the allow list would refuse localhost before any connection, and the
    // certificate's name would not be tested.
    other_name.allowed_hosts.push_back("localhost");
    auto mismatch = check_for_update(client(), "https://localhost:" + std::to_string(server.port()),
                                     other_name);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error(), "Failed to send update request");

    auto no_server = check_for_update(client(), "", options);
    ASSERT_FALSE(no_server.ok());
    EXPECT_EQ(no_server.error(), "No update server is configured for this build");
}

TEST(FetchUrlOverHttps, WithoutItsLibraryEveryRequestFailsWithTheLoadersReason) {
    testing::LogCapture log;
    auto http = platform::make_curl_http_client("libcurl-not-installed.so.4");
    platform::HttpRequest request;
    request.url = "https://127.0.0.1:9/apps.json";
    request.max_body = 1024;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const platform::HttpResponse response = http->get(request);
        EXPECT_EQ(response.outcome, platform::HttpResponse::Outcome::InitFailed);
        EXPECT_NE(response.detail.find("libcurl-not-installed.so.4"), std::string::npos)
            << response.detail;
    }
    // Loaded, and its failure told, once.
    EXPECT_EQ(log.count(log::kPlatform, "Updates cannot be checked"), 1u);
}

TEST(FetchUrlOverHttps, RedirectsStayOnTheAllowList) {
    UpdateServer server;
    ASSERT_TRUE(server.ok());
    server.put("pkg", "final bytes");
    const auto options = server.options();
    // The limit of 100 bytes is well above the 11 of the body, so only the number of redirects
    // matters. Three pass and six do not; the exact limit between them is not fixed here.
    auto three = fetch_url(client(), server.url("/hop/3/pkg"), 100, options);
    ASSERT_TRUE(three.ok()) << three.error();
    EXPECT_EQ(*three, "final bytes");
    auto six = fetch_url(client(), server.url("/hop/6/pkg"), 100, options);
    ASSERT_FALSE(six.ok());
    EXPECT_EQ(six.error(), "Update server redirected too many times");

    // Both refused targets use this same server's port and file; one differs from an accepted
    // address in its host, the other in its scheme.
    const std::string off_list =
        "https://localhost:" + std::to_string(server.port()) + "/files/pkg";
    auto refused = fetch_url(client(), server.url("/redirect?to=" + off_list), 100, options);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Update host not allowed: localhost");
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/files/pkg";
    auto insecure = fetch_url(client(), server.url("/redirect?to=" + plain), 100, options);
    ASSERT_FALSE(insecure.ok());
    EXPECT_EQ(insecure.error(), "Only HTTPS update URLs are allowed: " + plain);
    // The refused targets were never asked for.
    size_t package_requests = 0;
    for (const auto& [path, agent] : server.requests()) {
        package_requests += path == "/files/pkg" ? 1 : 0;
    }
    // The one request is the end of the three-hop chain. The six-hop chain was given up before it
    // reached the file.
    EXPECT_EQ(package_requests, 1u);
}

TEST(FetchUrlOverHttps, AStallingServerTimesOutAndAQuitCancels) {
    UpdateServer server;
    ASSERT_TRUE(server.ok());
    server.put("pkg", std::string(5000, 'p'));
    auto options = server.options();
    // Shortened so that the two stalls below end in seconds; the cancel part takes fresh options
    // to get the normal timeout back.
    options.timeouts.receive = std::chrono::milliseconds(1500);

    // No response at all is an error, unlike the stall in mid-body that follows.
    auto silent = fetch_url(client(), server.url("/stall"), 100, options);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error(), "Update server did not respond");
    // Headers and a little of the body, then nothing: what arrived is handed
    // on, and the digest or size checks refuse it.
    auto cut = fetch_url(client(), server.url("/stall-body/pkg"), 10000, options);
    ASSERT_TRUE(cut.ok()) << cut.error();
    // The file has 5000 bytes and the limit is 10000, so the 100 bytes received are a cut body
    // that fetch_url still reports as a success. A caller must not take ok() as proof of a
    // complete file.
    EXPECT_EQ(*cut, std::string(100, 'p'));

    // With the full receive timeout, the quit's flag ends the wait.
    std::atomic<bool> cancel{false};
    auto waiting = server.options();
    // The options hold only the flag's address, so the flag has to outlive the fetch; the join
    // below sees to that.
    waiting.cancel = &cancel;
    // A start value that differs from the expected text, so a result the worker never wrote cannot
    // pass.
    Result<std::string> result = make_error("not finished");
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = fetch_url(client(), server.url("/stall"), 100, waiting);
        done.store(true);
    });
    // Once the request is at the server, the wait is on the response.
    ASSERT_TRUE(
        testing::wait_in_folder(server.folder(), [&] { return server.requests().size() >= 3; }));
    // The two fetches above made one request each, so the third in the log is the worker's, and it
    // must still be waiting when the flag is set.
    EXPECT_FALSE(done.load());
    cancel.store(true);
    // The result has no lock of its own; it may be read only after the join.
    worker.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Update cancelled");
}

// ---- downloads ----

std::string random_bytes(size_t n, uint32_t seed) {
    // A fixed seed gives the same bytes on each run, so a failing case can be repeated.
    std::mt19937 engine(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(engine() & 0xff);
    }
    return out;
}

// The length n includes the four magic bytes and must be at least 4, or the subtraction wraps
// around. The rest is noise: enough for a check of the file's start, but not a program that could
// run.
std::string elf(size_t n, uint32_t seed = 1) {
    // The literal is split because a hex escape takes as many hex digits as follow, and the E of
    // ELF would become part of it.
    std::string bytes =
        "\x7f"
        "ELF";
    return bytes + random_bytes(n - bytes.size(), seed);
}

// A ZIP package with the given entries (name, bytes), deflated.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    TempDir dir;
    const fs::path path = dir / "p.zip";
    zipFile z = zipOpen64(path.c_str(), 0);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_NE(z, nullptr);
    for (const auto& [name, bytes] : entries) {
        zip_fileinfo info{};
        EXPECT_EQ(zipOpenNewFileInZip64(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                        Z_DEFLATED, 6, 0),
                  ZIP_OK);
        EXPECT_EQ(zipWriteInFileInZip(z, bytes.data(), static_cast<unsigned>(bytes.size())),
                  ZIP_OK);
        EXPECT_EQ(zipCloseFileInZip(z), ZIP_OK);
    }
    // Closing writes the archive's central directory, so the file can be read back only after
    // this.
    EXPECT_EQ(zipClose(z, nullptr), ZIP_OK);
    return read_file(path);
}

TEST(FetchUrlOverHttps, ABodyOfExactlyTheLimitPassesOneByteMoreDoesNot) {
    UpdateServer server;
    ASSERT_TRUE(server.ok());
    const std::string body = random_bytes(70000, 7);
    server.put("body", body);
    const auto options = server.options();
    // With a length announced, and without (the check on the received bytes).
    for (const char* route : {"/files/body", "/nolength/body"}) {
        SCOPED_TRACE(route);
        auto exact = fetch_url(client(), server.url(route), body.size(), options);
        ASSERT_TRUE(exact.ok()) << exact.error();
        EXPECT_EQ(*exact, body);
        // The same 70000 bytes against a limit of 69999. Both routes must give the same text,
        // whether the length is known beforehand or the excess shows up while receiving.
        auto over = fetch_url(client(), server.url(route), body.size() - 1, options);
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error(), "Update response exceeded maximum allowed size");
    }
}

TEST(DownloadUpdate, DownloadCases) {
    UpdateServer server;
    ASSERT_TRUE(server.ok());
    const std::string exe = elf(20000, 3);
    const std::string inner = elf(9000, 4);
    const std::string nested_zip = zip_of({{"README.txt", random_bytes(5000, 5)},
                                           {"bin/LUMARET-WEB", inner},
                                           {"other/lumaret-web", elf(5000, 6)}});
    const std::string installer_zip = zip_of({{"lumaret-web-setup", random_bytes(6000, 8)}});
    const std::string not_elf_zip = zip_of({{"lumaret-web", "MZ" + random_bytes(6000, 9)}});
    std::string corrupt_zip = "PK\x03\x04" + random_bytes(6000, 10);
    struct Case {
        const char* label;
        std::string body;
        std::string route;     // where the body is fetched from; /files/pkg by default
        std::string digest;    // empty: the body's own
        std::string error{};   // empty: staged
        std::string staged{};  // the executable's bytes
        bool package_stays = false;
    };
    std::vector<Case> cases = {
        {"a bare executable", exe, "", "", "", exe},
        {"the digest in capitals", exe, "", "UPPER", "", exe},
        {"after redirects the digest covers the final bytes", exe, "/hop/2/pkg", "", "", exe},
        {"a 3 KB executable", elf(3000), "", "",
         "Downloaded update package is too small or invalid"},
        {"MZ", "MZ" + random_bytes(8000, 11), "", "",
         "Downloaded file is not a valid Linux executable"},
        {"random bytes", random_bytes(8000, 12), "", "",
         "Downloaded file is not a valid Linux executable"},
        {"a digest that differs", exe, "", std::string(64, '0'),
         "SHA-256 verification failed (expected " + std::string(64, '0') + ", got " +
             sha256_hex(exe) + ")"},
        {"a malformed expected digest", exe, "", "abc", "Missing valid expected SHA-256 digest"},
        {"a ZIP with the executable in a sub-folder", nested_zip, "", "", "", inner},
        {"a ZIP without it", installer_zip, "", "",
         "Expected binary lumaret-web missing inside archive", "", true},
        {"a ZIP whose executable is not one", not_elf_zip, "", "",
         "Extracted file is not a valid Linux executable"},
        {"a corrupt ZIP", corrupt_zip, "", "", "Corrupt update zip: not a readable ZIP archive", "",
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        fs::create_directories(dir / "run");
        const StagingPlace place{dir / "run", dir / "tmp"};
        const fs::path folder = dir / "run" / "lumaret-web-update";
        server.put("pkg", c.body);
        std::string digest = c.digest.empty() ? sha256_hex(c.body) : c.digest;
        if (c.digest == "UPPER") {
            digest = sha256_hex(c.body);
            for (char& ch : digest) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            digest = " " + digest + "\n";
        }
        const std::string route = c.route.empty() ? "/files/pkg" : c.route;
        auto staged =
            download_update(client(), server.url(route), digest, server.options(), place, 4242);
        if (!c.error.empty()) {
            ASSERT_FALSE(staged.ok());
            EXPECT_EQ(staged.error(), c.error);
            EXPECT_FALSE(fs::exists(folder / "lumaret-web_new_4242"));
            EXPECT_EQ(fs::exists(folder / "lumaret-web_pkg_4242.zip"), c.package_stays);
            if (c.package_stays) {
                EXPECT_EQ(read_file(folder / "lumaret-web_pkg_4242.zip"), c.body);
            }
            continue;
        }
        ASSERT_TRUE(staged.ok()) << staged.error();
        EXPECT_EQ(staged->path, folder / "lumaret-web_new_4242");
        EXPECT_EQ(read_file(staged->path), c.staged);
        // What the installer checks its copy against: the executable itself.
        EXPECT_EQ(staged->size, c.staged.size());
        EXPECT_EQ(staged->sha256, sha256_hex(c.staged));
        struct stat st;
        ASSERT_EQ(::stat(staged->path.c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IXUSR, 0u);
        EXPECT_EQ(st.st_mode & 077 & ~0055, 0u);
        // The package goes once its executable is out.
        EXPECT_FALSE(fs::exists(folder / "lumaret-web_pkg_4242.zip"));
    }
}

}  // namespace
}  // namespace lumaret::updater
