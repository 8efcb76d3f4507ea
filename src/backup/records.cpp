/*
 * Converts the two archive records between structs and JSON text. Writing builds an ordered_json,
 * which keeps members in the order they are inserted, and passes it through dump. Reading goes
 * through parse_document for length, depth and syntax, then through JsonFields, which checks the
 * members and fills the struct. The readers stop at the first member that does not fit and return
 * its error text, so a caller gets a whole record or none. read_proxy and read_cookie handle the
 * nested objects and report through an error string passed in.
 */
#include "backup/records.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "backup/archive_format.h"
#include "config/json.h"
#include "util/json_fields.h"
#include "util/strict_json.h"

namespace lumaret::backup {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Deep enough for any member a later version may add; shallow enough that a
// hostile entry cannot exhaust the stack.
constexpr size_t kMaxDepth = 64;

ordered_json text_or_null(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Without the replace handler, nlohmann's dump throws on a string that is not valid UTF-8, and one
// odd cookie would make the whole record fail.
std::string dump(const ordered_json& value) {
    return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json cookie_to_json(const SavedCookie& cookie) {
    ordered_json out = ordered_json::object();
    out["name"] = cookie.name;
    out["value"] = cookie.value;
    out["domain"] = text_or_null(cookie.domain);
    out["path"] = text_or_null(cookie.path);
    out["expires_unix"] =
        cookie.expires_unix ? ordered_json(*cookie.expires_unix) : ordered_json(nullptr);
    out["http_only"] = cookie.http_only;
    out["secure"] = cookie.secure;
    out["same_site"] = text_or_null(cookie.same_site);
    return out;
}

// The length is checked before parsing, so an oversized record costs no parse. Exactly
// kMaxRecordBytes bytes are still accepted.
Result<json> parse_document(std::string_view bytes) {
    if (bytes.size() > kMaxRecordBytes) {
        return make_error(ErrorCode::InvalidData,
                          "longer than " + std::to_string(kMaxRecordBytes) + " bytes");
    }
    StrictJsonOptions options;
    options.max_depth = kMaxDepth;
    StrictJson document = TRY(parse_strict_json(bytes, options));
    return std::move(document.value);
}

// A missing kind leaves the default in place, but a kind that parse_proxy_kind does not know fails
// the whole record rather than falling back to that default.
bool read_proxy(const json& object, std::string& error, config::ProxySettings& proxy) {
    JsonFields fields(object, "proxy", error);
    if (fields.has("kind")) {
        std::string text;
        if (!fields.text("kind", text)) {
            return false;
        }
        auto parsed = config::parse_proxy_kind(text);
        if (!parsed) {
            return fields.fail("unknown proxy kind in " + fields.name("kind"));
        }
        proxy.kind = *parsed;
    }
    return fields.text("host", proxy.host) && fields.text("port", proxy.port) &&
           fields.text_or_null("username", proxy.username) &&
           fields.text_or_null("password", proxy.password);
}

bool read_cookie(const json& object, const std::string& where, std::string& error,
                 SavedCookie& cookie) {
    // Array elements can be of any JSON type, so this is tested before the member lookups, which
    // need an object.
    if (!object.is_object()) {
        error = "\"" + where + "\" must be an object";
        return false;
    }
    JsonFields fields(object, where, error);
    if (!fields.text("name", cookie.name, Need::Required) ||
        !fields.text("value", cookie.value, Need::Required) ||
        !fields.text_or_null("domain", cookie.domain) ||
        !fields.text_or_null("path", cookie.path)) {
        return false;
    }
    // cookie_to_json writes null for a cookie without an expiry, so null is taken like a missing
    // member and leaves expires_unix unset. Any int64_t value passes, negative ones included.
    if (auto it = object.find("expires_unix"); it != object.end() && !it->is_null()) {
        int64_t expires = 0;
        if (!fields.integer("expires_unix", std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max(), expires)) {
            return false;
        }
        cookie.expires_unix = expires;
    }
    return fields.boolean("http_only", cookie.http_only) &&
           fields.boolean("secure", cookie.secure) &&
           fields.text_or_null("same_site", cookie.same_site);
}

}  // namespace

std::string metadata_to_json(const BackupMetadata& metadata) {
    // The password is cleared on a copy, so the caller's metadata keeps its own.
    config::ProxySettings proxy = metadata.proxy;
    proxy.password.reset();
    ordered_json out = ordered_json::object();
    out["version"] = metadata.version;
    out["account_id"] = metadata.account_id;
    out["name"] = metadata.name;
    out["folder_name"] = text_or_null(metadata.folder_name);
    out["color"] = metadata.color;
    out["proxy"] = config::proxy_to_json(proxy);
    out["auto_wake"] = metadata.auto_wake;
    out["backed_up_at"] = metadata.backed_up_at;
    out["cookie_count"] = metadata.cookie_count;
    return dump(out);
}

std::string cookies_to_json(const std::vector<SavedCookie>& cookies) {
    ordered_json out = ordered_json::array();
    for (const SavedCookie& cookie : cookies) {
        out.push_back(cookie_to_json(cookie));
    }
    return dump(out);
}

Result<BackupMetadata> parse_metadata(std::string_view bytes) {
    const json root = TRY(parse_document(bytes));
    if (!root.is_object()) {
        return make_error(ErrorCode::InvalidData, "the root value is not an object");
    }
    std::string error;
    JsonFields fields(root, "", error);
    BackupMetadata m;
    bool proxy_present = false;
    // The && chain stops at the first member that fails, so later reads cannot replace its error
    // text.
    const bool read = fields.unsigned_integer("version", std::numeric_limits<uint64_t>::max(),
                                              m.version, Need::Required) &&
                      fields.text("account_id", m.account_id, Need::Required) &&
                      fields.text("name", m.name, Need::Required) &&
                      fields.text_or_null("folder_name", m.folder_name) &&
                      fields.text("color", m.color, Need::Required);
    // After a failed read the pointer stays null, which sends both cases through the one error
    // return below.
    const json* proxy =
        read ? fields.object("proxy", Need::Required, false, proxy_present) : nullptr;
    if (proxy == nullptr || !read_proxy(*proxy, error, m.proxy) ||
        !fields.boolean("auto_wake", m.auto_wake, Need::Required) ||
        !fields.text("backed_up_at", m.backed_up_at, Need::Required) ||
        !fields.unsigned_integer("cookie_count", std::numeric_limits<uint64_t>::max(),
                                 m.cookie_count, Need::Required)) {
        return make_error(ErrorCode::InvalidData,
                          error.empty() ? "not a backup description" : error);
    }
    return m;
}

Result<std::vector<SavedCookie>> parse_cookies(std::string_view bytes) {
    const json root = TRY(parse_document(bytes));
    if (!root.is_array()) {
        return make_error(ErrorCode::InvalidData, "the root value is not an array");
    }
    std::vector<SavedCookie> cookies;
    cookies.reserve(root.size());
    // One cookie that does not fit rejects the whole list. The index goes into the message: a
    // problem in the fourth cookie is reported under [3].
    for (size_t i = 0; i < root.size(); ++i) {
        std::string error;
        SavedCookie cookie;
        if (!read_cookie(root[i], "[" + std::to_string(i) + "]", error, cookie)) {
            return make_error(ErrorCode::InvalidData, error);
        }
        cookies.push_back(std::move(cookie));
    }
    return cookies;
}

}  // namespace lumaret::backup
