#pragma once
// Turning an offered update into a verified executable in the staging
// folder, where the installer picks it up.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "updater/fetch.h"
#include "updater/staging.h"
#include "util/result.h"

namespace lumaret::updater {

inline constexpr size_t kMaxPackageBytes = 134'217'728;
inline constexpr size_t kMinPackageBytes = 4096;
inline constexpr size_t kMaxExecutableBytes = 134'217'728;
// The executable's name inside a package (compared in lower case).
inline constexpr const char* kExecutableName = "lumaret-web";

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Checks downloaded bytes against the expected digest and stages the
// executable they hold (the bytes themselves, or the one inside a ZIP
// package) in a private folder made at `place`.
Result<StagedUpdate> stage_update(std::string_view body, std::string_view expected_sha256,
                                  const StagingPlace& place, long pid);

// fetch_url and stage_update. Blocking; worker threads only.
Result<StagedUpdate> download_update(platform::HttpClient& http, std::string_view url,
                                     std::string_view expected_sha256, const FetchOptions& options,
                                     const StagingPlace& place, long pid);

}  // namespace lumaret::updater
