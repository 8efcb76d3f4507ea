/*
 * Turns the server's apps.json into an offer for this program. check_for_update fetches the body
 * and passes it to offer_from_manifest, which parses all entries, takes the first one with this
 * program's id, compares it with the running version and only then looks at its download address
 * and digest. A bad address or digest in the chosen entry therefore matters only when that entry
 * is newer. The result is an offer, an empty optional when there is nothing newer, or an error.
 */
#include "updater/manifest.h"

#include <chrono>

#include "platform/text.h"
#include "updater/url.h"
#include "updater/version.h"
#include "util/ascii.h"
#include "util/json_fields.h"
#include "util/strict_json.h"

namespace lumaret::updater {
namespace {

// Deep enough for any real manifest; a hostile one cannot exhaust the stack.
constexpr size_t kMaxManifestDepth = 64;

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The && chain stops at the first field that cannot be read, so the error text describes that one.
// The digest is not marked as required here; offer_from_manifest refuses an empty one later.
bool read_entry(JsonFields& f, RemoteAppEntry& e) {
    return f.text("id", e.id, Need::Required) && f.text("name", e.name, Need::Required) &&
           f.text("version", e.version, Need::Required) && f.u32("buildCode", e.build_code) &&
           f.text("whatsNew", e.whats_new) && f.text("apkUrl", e.apk_url) &&
           f.text("apkFileName", e.apk_file_name) && f.text("apkSizeLabel", e.apk_size_label) &&
           f.text("sha256", e.sha256);
}

uint64_t unix_millis_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

Result<RemoteManifest> parse_manifest(std::string_view text) {
    StrictJsonOptions options;
    options.max_depth = kMaxManifestDepth;
    auto parsed = parse_strict_json(text, options);
    if (!parsed) {
        return std::move(parsed).release_error();
    }
    const nlohmann::json& root = parsed->value;
    if (!root.is_object()) {
        return make_error(ErrorCode::InvalidData, "the manifest must be a JSON object");
    }
    std::string error;
    // The list reader and every entry reader below report into this one string, so a single test
    // after the loop covers them all.
    JsonFields fields(root, "", error);
    // These point into the parsed document, so parsed has to stay alive until the loop is done.
    std::vector<const nlohmann::json*> items;
    RemoteManifest manifest;
    if (fields.object_list("apps", items, Need::Required)) {
        for (size_t i = 0; i < items.size(); ++i) {
            JsonFields entry(*items[i], fields.element_path("apps", i), error);
            RemoteAppEntry e;
            // One unreadable entry fails the whole manifest, even if it belongs to another
            // program.
            if (!read_entry(entry, e)) {
                break;
            }
            manifest.apps.push_back(std::move(e));
        }
    }
    if (!error.empty()) {
        return make_error(ErrorCode::InvalidData, error);
    }
    return manifest;
}

std::string manifest_url(std::string_view base_url, uint64_t unix_ms) {
    return std::string(base_url) + "/apps.json?t=" + std::to_string(unix_ms);
}

Result<std::string> resolve_download_url(std::string_view base_url, std::string_view apk_url) {
    if (apk_url.starts_with("https://")) {
        return std::string(apk_url);
    }
    if (apk_url.starts_with("http://")) {
        return make_error("Insecure HTTP update URL is rejected");
    }
    while (base_url.ends_with('/')) {
        base_url.remove_suffix(1);
    }
    while (apk_url.starts_with('/')) {
        apk_url.remove_prefix(1);
    }
    return std::string(base_url) + "/" + std::string(apk_url);
}

std::optional<std::string> normalise_digest(std::string_view digest) {
    std::string d = trim_lower_ascii(digest);
    // SHA-256 is 32 bytes, hence 64 hexadecimal digits. Lower-casing came first, so digits written
    // as "AB" pass the test below and the result has one spelling.
    if (d.size() != 64) {
        return std::nullopt;
    }
    for (char c : d) {
        if (!is_lower_hex(c)) {
            return std::nullopt;
        }
    }
    return d;
}

CheckResult offer_from_manifest(std::string_view body, std::string_view base_url,
                                const std::vector<std::string>& allowed_hosts) {
    auto manifest = parse_manifest(platform::text::make_valid_utf8(body));
    if (!manifest) {
        return make_error("Invalid apps.json: " + manifest.error());
    }
    // Points into manifest->apps, so the manifest must stay unchanged until the fields have been
    // copied into info.
    const RemoteAppEntry* entry = nullptr;
    for (const auto& app : manifest->apps) {
        if (app.id == kManifestAppId) {
            entry = &app;  // later entries of the same id are never looked at
            break;
        }
    }
    // A manifest without this program and one with nothing newer give the same answer, and neither
    // is an error.
    if (entry == nullptr || !is_newer_entry(entry->build_code, entry->version)) {
        return std::optional<UpdateInfo>();
    }
    auto url = resolve_download_url(base_url, entry->apk_url);
    if (!url) {
        return std::move(url).release_error();
    }
    // Only the verdict is used: a refused address fails the check before anything is offered,
    // while info keeps the URL as it was resolved.
    auto validated = validate_update_url(*url, allowed_hosts);
    if (!validated) {
        return std::move(validated).release_error();
    }
    auto digest = normalise_digest(entry->sha256);
    if (!digest) {
        return make_error("Update manifest missing valid SHA-256 checksum");
    }
    UpdateInfo info;
    info.version = entry->version;
    info.build_code = entry->build_code;
    info.whats_new = entry->whats_new;
    info.download_url = std::move(*url);
    info.file_name = entry->apk_file_name;
    info.size_label = entry->apk_size_label;
    info.sha256 = std::move(*digest);
    return std::optional<UpdateInfo>(std::move(info));
}

CheckResult check_for_update(platform::HttpClient& http, std::string_view base_url,
                             const FetchOptions& options) {
    // Without this test the address would start with "/apps.json", and the user would see a
    // complaint about HTTPS instead of the real cause.
    if (base_url.empty()) {
        return make_error("No update server is configured for this build");
    }
    auto body =
        fetch_url(http, manifest_url(base_url, unix_millis_now()), kMaxManifestBytes, options);
    if (!body) {
        return std::move(body).release_error();
    }
    // Relative download paths are joined to the configured base, not to the address a redirect
    // ended at, because fetch_url returns only the body.
    return offer_from_manifest(*body, base_url, options.allowed_hosts);
}

}  // namespace lumaret::updater
