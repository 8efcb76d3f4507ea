/*
 * Maps errors from GIO, WebKit and libsoup, and HTTP statuses, to the failure kinds the program
 * reports. The error domain is checked before the code, because a code number has a meaning only
 * within its domain. Anything not recognised counts as Other.
 */
#include "platform/gtk/web_view_errors.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace lumaret::platform {

std::optional<LoadFailureKind> classify_load_error(GQuark domain, int code, bool via_proxy) {
    // The same network error means different things with and without a proxy: G_IO_ERROR_TIMED_OUT
    // gives ProxyUnreachable when via_proxy is true and Offline when it is false.
    const LoadFailureKind unreachable =
        via_proxy ? LoadFailureKind::ProxyUnreachable : LoadFailureKind::Offline;
    if (domain == G_RESOLVER_ERROR) {
        return unreachable;
    }
    if (domain == G_TLS_ERROR) {
        return LoadFailureKind::Certificate;
    }
    if (domain == G_IO_ERROR) {
        switch (code) {
            case G_IO_ERROR_CANCELLED:
                return std::nullopt;
            case G_IO_ERROR_PROXY_AUTH_FAILED:
            case G_IO_ERROR_PROXY_NEED_AUTH:
                return LoadFailureKind::ProxyRefused;
            // These name the proxy themselves, so the result does not depend on via_proxy.
            case G_IO_ERROR_PROXY_FAILED:
            case G_IO_ERROR_PROXY_NOT_ALLOWED:
                return LoadFailureKind::ProxyUnreachable;
            case G_IO_ERROR_CONNECTION_REFUSED:
            case G_IO_ERROR_NETWORK_UNREACHABLE:
            case G_IO_ERROR_HOST_UNREACHABLE:
            case G_IO_ERROR_HOST_NOT_FOUND:
            case G_IO_ERROR_TIMED_OUT:
            case G_IO_ERROR_NOT_CONNECTED:
            case G_IO_ERROR_CONNECTION_CLOSED:  // also BROKEN_PIPE
                return unreachable;
            default:
                return LoadFailureKind::Other;
        }
    }
    if (domain == WEBKIT_NETWORK_ERROR) {
        if (code == WEBKIT_NETWORK_ERROR_CANCELLED) {
            return std::nullopt;
        }
        return LoadFailureKind::Other;
    }
    // The server's answer could not be read: a broken response, endless
    // redirects.
    if (domain == g_quark_from_static_string("soup-session-error-quark")) {
        return LoadFailureKind::ServerError;
    }
    // Policy, plug-in and download errors are the engine's own decisions.
    if (domain == WEBKIT_POLICY_ERROR || domain == WEBKIT_PLUGIN_ERROR ||
        domain == WEBKIT_DOWNLOAD_ERROR) {
        return std::nullopt;
    }
    return LoadFailureKind::Other;
}

LoadFailureKind classify_http_status(unsigned status) {
    // 407 is HTTP's "Proxy Authentication Required", so it comes from the proxy and not the site;
    // 404 or 502, for example, gives ServerError.
    return status == 407 ? LoadFailureKind::ProxyRefused : LoadFailureKind::ServerError;
}

}  // namespace lumaret::platform
