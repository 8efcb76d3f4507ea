#pragma once
// The update manifest on the update server, and the check that turns this
// program's entry in it into an offer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "updater/fetch.h"
#include "updater/update_info.h"
#include "util/result.h"

namespace lumaret::updater {

inline constexpr const char* kManifestAppId = "lumaret-web";
inline constexpr size_t kMaxManifestBytes = 1'048'576;

// One application the server offers. The keys are the manifest's own
// camel-case ones; the sidebar's snake-case names are not read here.
struct RemoteAppEntry {
    std::string id;
    std::string name;
    std::string version;
    uint32_t build_code = 0;  // "buildCode"
    std::string whats_new;    // "whatsNew"
    std::string apk_url;      // "apkUrl"
    std::string apk_file_name;
    std::string apk_size_label;
    std::string sha256;
};

struct RemoteManifest {
    std::vector<RemoteAppEntry> apps;
};

// The reader's description of the first problem on failure.
Result<RemoteManifest> parse_manifest(std::string_view text);

// base + "/apps.json?t=" + the milliseconds (a cache breaker).
std::string manifest_url(std::string_view base_url, uint64_t unix_ms);

// "https://..." unchanged; "http://..." refused; anything else a path on the
// update server.
Result<std::string> resolve_download_url(std::string_view base_url, std::string_view apk_url);

// Trimmed and lower-cased, or nullopt unless 64 hexadecimal digits.
std::optional<std::string> normalise_digest(std::string_view digest);

// No value: nothing newer for this program.
using CheckResult = Result<std::optional<UpdateInfo>>;

// The offer in a manifest body fetched from `base_url`.
CheckResult offer_from_manifest(std::string_view body, std::string_view base_url,
                                const std::vector<std::string>& allowed_hosts);

// Fetches the manifest and reads the offer. Blocking; worker threads only.
CheckResult check_for_update(platform::HttpClient& http, std::string_view base_url,
                             const FetchOptions& options);

}  // namespace lumaret::updater
