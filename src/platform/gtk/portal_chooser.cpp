/*
 * Turns a chooser request into the arguments of a portal call, and the portal's reply back into a
 * path, a cancellation or a failure. The functions share no state and work from their arguments
 * alone. The token given to portal_open_file_parameters must be the one given to
 * portal_request_path, or the reply would be awaited on the wrong object.
 */
#include "platform/gtk/portal_chooser.h"

#include <cstdio>

namespace lumaret::platform {

bool portal_can_choose(std::optional<uint32_t> version, ChooserSpec::Kind kind) {
    if (!version) {
        return false;
    }
    // Version 2 can pick a file but not a folder; version 0 can do neither.
    return *version >= (kind == ChooserSpec::Kind::Folder ? 3u : 1u);
}

std::string portal_parent_window(std::optional<unsigned long> x11_xid) {
    if (!x11_xid || *x11_xid == 0) {
        return {};
    }
    // Room for "x11:", the 16 digits of a 64-bit XID and the NUL.
    char text[32];
    std::snprintf(text, sizeof(text), "x11:%lx", *x11_xid);
    return text;
}

std::string portal_request_path(std::string_view unique_name, std::string_view handle_token) {
    // Only a leading colon is dropped; a name without one is kept whole.
    std::string sender(unique_name.substr(unique_name.starts_with(':') ? 1 : 0));
    for (char& c : sender) {
        if (c == '.') {
            c = '_';
        }
    }
    return std::string(kPortalObjectPath) + "/request/" + sender + "/" + std::string(handle_token);
}

GVariant* portal_open_file_parameters(const ChooserSpec& spec, const std::string& parent_window,
                                      const std::string& handle_token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    // A folder request ignores the filter.
    if (spec.kind == ChooserSpec::Kind::Folder) {
        g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    } else if (!spec.filter_pattern.empty()) {
        // Type 0: a glob pattern. The one filter is also the one in use.
        auto filter = [&] {
            // The strings go in as values, so quotes in them need no escaping.
            return g_variant_new_parsed("(%s, [(uint32 0, %s)])", spec.filter_name.c_str(),
                                        spec.filter_pattern.c_str());
        };
        GVariant* one = filter();
        g_variant_builder_add(&options, "{sv}", "filters", g_variant_new_array(nullptr, &one, 1));
        g_variant_builder_add(&options, "{sv}", "current_filter", filter());
    }
    if (spec.start_folder) {
        // A byte string with its terminating NUL, as paths travel here.
        g_variant_builder_add(&options, "{sv}", "current_folder",
                              g_variant_new_bytestring(spec.start_folder->c_str()));
    }
    // This also ends the builder, so it needs no clearing.
    return g_variant_new("(ssa{sv})", parent_window.c_str(), spec.title.c_str(), &options);
}

PortalAnswer portal_answer(uint32_t response, GVariant* results) {
    // Starts as Failed, so the error paths below set only the problem.
    PortalAnswer answer;
    if (response == 1) {
        answer.kind = PortalAnswer::Kind::Cancelled;
        return answer;
    }
    if (response != 0) {
        answer.problem = "the portal ended the chooser with response " + std::to_string(response);
        return answer;
    }
    const gchar** uris = nullptr;
    // "^a&s" allocates just the array; its strings belong to the results, so g_free is enough.
    if (results == nullptr || !g_variant_lookup(results, "uris", "^a&s", &uris) ||
        uris == nullptr || uris[0] == nullptr) {
        g_free(uris);
        answer.problem = "the portal's answer names no file";
        return answer;
    }
    gchar* path = g_filename_from_uri(uris[0], nullptr, nullptr);
    if (path == nullptr) {
        gchar* scheme = g_uri_parse_scheme(uris[0]);
        answer.problem = std::string("the portal chose a ") + (scheme != nullptr ? scheme : "") +
                         " address, not a local file";
        g_free(scheme);
    } else {
        answer.kind = PortalAnswer::Kind::Chosen;
        answer.path = path;
        g_free(path);
    }
    g_free(uris);
    return answer;
}

}  // namespace lumaret::platform
