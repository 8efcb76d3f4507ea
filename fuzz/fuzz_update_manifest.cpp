// The update server's manifest. A manifest that reads writes back to one
// that reads the same; an offer made from it is this program's first entry,
// newer than the running version, fetched over HTTPS from an allowed host,
// with a well-formed digest.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/text.h"
#include "updater/manifest.h"
#include "updater/url.h"
#include "updater/version.h"

namespace {

using lumaret::fuzz::require;
using namespace lumaret::updater;

// Puts one input through two paths: parse_manifest followed by a rewrite and a second parse, then
// offer_from_manifest, whose result is checked against a separate parse of the same text. The
// helpers serve the first path: write() turns parsed entries back into JSON and same() compares
// them field by field, so a field added to RemoteAppEntry must go into both to be covered. A
// broken check aborts through require, and an input that passes or is refused with a reason
// returns 0.
bool same(const RemoteAppEntry& a, const RemoteAppEntry& b) {
    return a.id == b.id && a.name == b.name && a.version == b.version &&
           a.build_code == b.build_code && a.whats_new == b.whats_new && a.apk_url == b.apk_url &&
           a.apk_file_name == b.apk_file_name && a.apk_size_label == b.apk_size_label &&
           a.sha256 == b.sha256;
}

std::string write(const RemoteManifest& manifest) {
    nlohmann::json apps = nlohmann::json::array();
    for (const auto& e : manifest.apps) {
        // The keys must be spelled as parse_manifest reads them, or a filled field would not come
        // back and the round trip would abort.
        apps.push_back({{"id", e.id},
                        {"name", e.name},
                        {"version", e.version},
                        {"buildCode", e.build_code},
                        {"whatsNew", e.whats_new},
                        {"apkUrl", e.apk_url},
                        {"apkFileName", e.apk_file_name},
                        {"apkSizeLabel", e.apk_size_label},
                        {"sha256", e.sha256}});
    }
    // dump() throws on a string that is not valid UTF-8, so this relies on parse_manifest letting
    // none through.
    return nlohmann::json{{"apps", apps}}.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string base = "https://updates.example/lumaret";
    static const std::vector<std::string> allowed = {"updates.example", "dl.example"};
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto manifest = parse_manifest(text);
    if (manifest.ok()) {
        auto again = parse_manifest(write(*manifest));
        // Compared before the loop, which indexes both lists with the same i.
        require(again.ok() && again->apps.size() == manifest->apps.size(),
                "a manifest written back reads again");
        for (size_t i = 0; i < manifest->apps.size(); ++i) {
            require(same(again->apps[i], manifest->apps[i]), "every entry reads back the same");
        }
    } else {
        require(!manifest.error().empty(), "a refused manifest has a reason");
    }

    // Asked even when the parse above was refused, since the raw text and its repaired form need
    // not parse alike.
    auto offer = offer_from_manifest(text, base, allowed);
    if (!offer.ok()) {
        require(!offer.error().empty(), "a refused offer has a reason");
        return 0;
    }
    // The check reads the body as UTF-8 with bad bytes replaced.
    auto read = parse_manifest(lumaret::platform::text::make_valid_utf8(text));
    require(read.ok(), "an offer comes from a manifest that reads");
    // Points into read->apps, so it must not outlive read. The search stops at the first match: a
    // later entry with the same id is ignored, even if newer.
    const RemoteAppEntry* entry = nullptr;
    for (const auto& app : read->apps) {
        if (app.id == kManifestAppId) {
            entry = &app;
            break;
        }
    }
    // An offer that is ok but holds no value means there is nothing to install, as distinct from
    // the error handled above.
    if (!offer->has_value()) {
        require(entry == nullptr || !is_newer_entry(entry->build_code, entry->version),
                "no offer only when nothing newer is listed");
        return 0;
    }
    const UpdateInfo& info = **offer;
    require(entry != nullptr && info.version == entry->version &&
                info.build_code == entry->build_code && info.whats_new == entry->whats_new,
            "the offer is the program's first entry");
    require(is_newer_entry(info.build_code, info.version), "an offer is newer");
    require(validate_update_url(info.download_url, allowed).ok(),
            "an offer downloads from an allowed HTTPS address");
    // Equality shows the digest is already in the normal form, not just that it could be brought
    // into it.
    require(normalise_digest(info.sha256) == info.sha256, "an offer's digest is well formed");
    return 0;
}
