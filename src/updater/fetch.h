#pragma once
// The updater's network client: one allowed HTTPS address under a size
// limit, following redirects only to other allowed HTTPS addresses.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/deployment.h"
#include "platform/http.h"
#include "util/result.h"

namespace lumaret::updater {

inline constexpr const char* kUserAgent = "LumaretWeb-Updater/2.0";
inline constexpr int kMaxRedirects = 5;

// What every request of the updater may reach, and how.
struct FetchOptions {
    std::vector<std::string> allowed_hosts;
    std::optional<std::filesystem::path> extra_ca_bundle;
    platform::HttpTimeouts timeouts;
    const std::atomic<bool>* cancel = nullptr;
    // How long the whole fetch, redirects included, may take; none: no limit
    // beyond the timeouts.
    std::optional<platform::Millis> deadline;
};

FetchOptions fetch_options(const Deployment& deployment);

// The body of the final response (bytes), or the text the user sees. A
// transfer that failed is an Io error, logged here with the library's
// reason. Blocking; worker threads only.
Result<std::string> fetch_url(platform::HttpClient& http, std::string_view url, size_t limit,
                              const FetchOptions& options);

}  // namespace lumaret::updater
