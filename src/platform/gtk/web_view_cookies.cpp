/*
 * Moves cookies between ViewCookie values and WebKit's cookie store, asynchronously in both
 * directions. An import converts and queues the cookies one by one and counts the operations still
 * running; an export fetches the whole list in one operation and converts it back. Each call
 * allocates a state object with the caller's callback and a reference to the data manager, and the
 * state is freed once the callback has run.
 */
#include "platform/gtk/web_view_cookies.h"

#include <memory>
#include <string>
#include <utility>

#include "util/log.h"

namespace lumaret::platform {
namespace {

// A pending cookie operation keeps the cookie manager alive, and the cookie
// manager must not outlive its data manager (WebKit crashes in its
// dispose). So every operation holds the data manager too, and lets go of it
// only after the operation's own references are gone.
void release_later(GObjectPtr<WebKitWebsiteDataManager> manager) {
    // An idle runs only after the current WebKit callback has returned, so the operation's own
    // references are dropped before this one. release() gives up ownership without an unref, which
    // leaves that one for the idle to do.
    g_idle_add(
        [](gpointer object) -> gboolean {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
        },
        manager.release());
}

WebKitCookieManager* cookie_manager(const GObjectPtr<WebKitWebsiteDataManager>& manager) {
    return webkit_website_data_manager_get_cookie_manager(manager.get());
}

// Shared by the operations of one add_cookies call and owned by none of them: whichever finish_one
// brings pending to zero deletes it.
struct ImportState {
    size_t pending = 0;
    std::function<void()> done;
    GObjectPtr<WebKitWebsiteDataManager> keep;

    // Must be called exactly once for each count in pending. The caller's callback runs while keep
    // still holds the data manager, and a caller must not touch the state afterwards, as it may be
    // gone.
    void finish_one() {
        if (--pending == 0) {
            if (done) {
                done();
            }
            release_later(std::move(keep));
            delete this;
        }
    }
};

struct ExportState {
    std::function<void(Result<std::vector<ViewCookie>>)> done;
    GObjectPtr<WebKitWebsiteDataManager> keep;
    ~ExportState() { release_later(std::move(keep)); }
};

}  // namespace

SoupCookie* to_soup_cookie(const ViewCookie& cookie) {
    if (cookie.name.empty()) {
        return nullptr;
    }
    // Trims whitespace at both ends. For a domain of blanks only, the first search gives npos and
    // the erase empties the string; the second search then gives npos too, and npos + 1 wraps to
    // 0, a valid position.
    std::string domain = cookie.domain;
    domain.erase(0, domain.find_first_not_of(" \t\r\n"));
    domain.erase(domain.find_last_not_of(" \t\r\n") + 1);
    if (domain.empty() || domain == ".") {
        return nullptr;
    }
    const std::string path = cookie.path.empty() ? "/" : cookie.path;
    // A maximum age of -1 makes a session cookie; the block below adds a date when there is one.
    SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), domain.c_str(),
                                       path.c_str(), -1);
    if (soup == nullptr) {
        return nullptr;
    }
    if (cookie.expires_unix) {
        // Out of GLib's range (years 1..9999): left a session cookie.
        if (GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires_unix)) {
            soup_cookie_set_expires(soup, expires);
            g_date_time_unref(expires);
        }
    }
    soup_cookie_set_http_only(soup, cookie.http_only);
    soup_cookie_set_secure(soup, cookie.secure);
    // The match is exact and case-sensitive: any other text, such as "lax", leaves the policy that
    // soup_cookie_new chose.
    if (cookie.same_site == "None") {
        soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_NONE);
    } else if (cookie.same_site == "Lax") {
        soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_LAX);
    } else if (cookie.same_site == "Strict") {
        soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_STRICT);
    }
    return soup;
}

ViewCookie from_soup_cookie(SoupCookie* soup) {
    ViewCookie cookie;
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    cookie.name = text(soup_cookie_get_name(soup));
    cookie.value = text(soup_cookie_get_value(soup));
    cookie.domain = text(soup_cookie_get_domain(soup));
    cookie.path = text(soup_cookie_get_path(soup));
    // A session cookie has no date, so expires_unix stays unset. The date belongs to the
    // SoupCookie and must not be unreferenced here.
    if (GDateTime* expires = soup_cookie_get_expires(soup)) {
        cookie.expires_unix = g_date_time_to_unix(expires);
    }
    cookie.http_only = soup_cookie_get_http_only(soup);
    cookie.secure = soup_cookie_get_secure(soup);
    switch (soup_cookie_get_same_site_policy(soup)) {
        case SOUP_SAME_SITE_POLICY_NONE:
            cookie.same_site = "None";
            break;
        case SOUP_SAME_SITE_POLICY_LAX:
            cookie.same_site = "Lax";
            break;
        case SOUP_SAME_SITE_POLICY_STRICT:
            cookie.same_site = "Strict";
            break;
    }
    return cookie;
}

void add_cookies(const GObjectPtr<WebKitWebsiteDataManager>& manager, GCancellable* cancellable,
                 const std::vector<ViewCookie>& cookies, std::function<void()> done) {
    auto* state = new ImportState{};
    state->done = std::move(done);
    state->keep = manager;
    // Held until every cookie has been handed over, so `done` cannot run
    // before the last one is queued.
    state->pending = 1;
    for (const ViewCookie& cookie : cookies) {
        SoupCookie* soup = to_soup_cookie(cookie);
        if (soup == nullptr) {
            // Its name and value stay out of the log.
            log::warning(log::kPlatform, "A cookie without a name or domain was not imported");
            continue;
        }
        // With two valid cookies pending goes 1, 2, 3; their two callbacks and the idle below
        // bring it back to 0.
        ++state->pending;
        webkit_cookie_manager_add_cookie(
            cookie_manager(manager), soup, cancellable,
            [](GObject* source, GAsyncResult* result, gpointer user) {
                // A cookie WebKit refuses is skipped.
                GError* error = nullptr;
                // A cancelled operation ends here too: it is not logged, but it must still be
                // counted down or done would never run.
                if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                             &error) &&
                    !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    log::warning(log::kPlatform, "A cookie was not imported: ",
                                 error != nullptr && error->message != nullptr ? error->message
                                                                               : "unknown error");
                }
                g_clear_error(&error);
                static_cast<ImportState*>(user)->finish_one();
            },
            state);
        soup_cookie_free(soup);
    }
    // The last reference goes from an idle, so `done` never runs inside
    // this call even when nothing was queued.
    g_idle_add(
        [](gpointer user) -> gboolean {
            static_cast<ImportState*>(user)->finish_one();
            return G_SOURCE_REMOVE;
        },
        state);
}

void read_cookies(const GObjectPtr<WebKitWebsiteDataManager>& manager, GCancellable* cancellable,
                  std::function<void(Result<std::vector<ViewCookie>>)> done) {
    auto* state = new ExportState{std::move(done), manager};
    webkit_cookie_manager_get_all_cookies(
        cookie_manager(manager), cancellable,
        [](GObject* source, GAsyncResult* result, gpointer user) {
            // Takes ownership at once, so both ways out of this callback free the state and let go
            // of the data manager.
            std::unique_ptr<ExportState> state(static_cast<ExportState*>(user));
            GError* error = nullptr;
            GList* list = webkit_cookie_manager_get_all_cookies_finish(
                WEBKIT_COOKIE_MANAGER(source), result, &error);
            // A cancelled read arrives as an error as well, so done gets an error result and not
            // an empty list.
            if (error != nullptr) {
                std::string message = error->message != nullptr ? error->message : "";
                g_error_free(error);
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                if (state->done) {
                    state->done(make_error("Could not read the cookies: " + message));
                }
                return;
            }
            std::vector<ViewCookie> cookies;
            for (GList* it = list; it != nullptr; it = it->next) {
                cookies.push_back(from_soup_cookie(static_cast<SoupCookie*>(it->data)));
            }
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            if (state->done) {
                state->done(std::move(cookies));
            }
        },
        state);
}

}  // namespace lumaret::platform
