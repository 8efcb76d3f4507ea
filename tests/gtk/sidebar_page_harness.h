#pragma once
// The built-in sidebar page in a real browser view: snapshots in, DOM events
// or real pointer input on it, and the commands it posts out, parsed the way
// the host parses them.

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/actions.h"
#include "app/app.h"
#include "app/commands.h"
#include "app/state.h"
#include "app/window_ops.h"
#include "config/model.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/web_view.h"
#include "sidebar/command.h"
#include "sidebar/confirm_buttons.h"
#include "sidebar/page_calls.h"
#include "util/resources.h"
#include "view_test_support.h"
#include "workspaces/bridge.h"
#include "workspaces/registry.h"

namespace lumaret::testing {

inline constexpr uint32_t kPageWindowWidth = 1240;
inline constexpr uint32_t kPageWindowHeight = 800;
inline constexpr uint32_t kExpandedWidth = 256;
inline constexpr uint32_t kCollapsedWidth = 72;

// Puts a workspace into the configuration and its runtime entry into the
// registry, as the program holds them.
inline config::AccountProfile& add_workspace(
    App& app, const std::string& id, const std::string& name,
    workspaces::RunState state = workspaces::RunState::Resting, uint32_t unread = 0) {
    config::AccountProfile profile;
    profile.id = id;
    profile.name = name;
    profile.color =
        std::string(config::kPalette[app.config.accounts.size() % config::kPalette.size()]);
    app.config.accounts.push_back(profile);
    auto& entry = app.workspaces[id];
    entry.state = state;
    entry.unread = unread;
    return app.config.accounts.back();
}

// Page errors are collected from the first moment, so a fault while the
// page's own script runs is seen too.
inline constexpr const char* kErrorRecorderScript =
    "window.__pageErrors = [];"
    "window.addEventListener('error', e => window.__pageErrors.push(String(e.message)));"
    "window.addEventListener('unhandledrejection', e => "
    "window.__pageErrors.push('unhandled rejection: ' + String(e.reason)));";

// Dispatches a bubbling click on the element with the given id (script text).
inline std::string click_js(const std::string& id) {
    return "document.getElementById('" + id + "').click();";
}

class SidebarPage {
  public:
    struct Options {
        // Off: the page is loaded without the window.ipc definition.
        bool ipc = true;
        uint32_t width = kExpandedWidth;
    };

    SidebarPage() : SidebarPage(Options{}) {}
    explicit SidebarPage(Options options) : options_(options) {
        ensure_gtk();
        window_ = open_mapped_window("sidebar page", kPageWindowWidth, kPageWindowHeight);
        if (!window_) {
            return;
        }

        platform::WebViewSpec view_spec;
        view_spec.layer = platform::ViewLayer::Sidebar;
        view_spec.data_dir = dir_ / "sidebar_cache";
        view_spec.cache_dir = dir_ / "sidebar_cache" / "Cache";
        if (options.ipc) {
            view_spec.user_scripts.push_back(workspaces::ipc_definition_script());
        }
        view_spec.channel_scripts.push_back(workspaces::sidebar_channel_script());
        view_spec.user_scripts.push_back(kErrorRecorderScript);
        view_spec.bounds = platform::Rect{0, 0, options.width, kPageWindowHeight};
        auto view = host_.create_view(*window_, view_spec, callbacks());
        if (!view.ok()) {
            ADD_FAILURE() << view.error();
            return;
        }
        view_ = std::move(view).value();
        view_->load_html(std::string(resources::sidebar_html()));
        // Probes only once the page's own document is in place: the view's
        // title is the page's, and loading has finished.
        if (!wait_until([&] { return title_seen_ && !webkit_web_view_is_loading(widget()); })) {
            ADD_FAILURE() << "the page never loaded";
            return;
        }
        wait_for(
            "return document.readyState === 'complete' && "
            "typeof window.__renderState === 'function';");
        ok_ = true;
    }
    ~SidebarPage() {
        view_.reset();
        window_.reset();
    }
    SidebarPage(const SidebarPage&) = delete;
    SidebarPage& operator=(const SidebarPage&) = delete;

    bool ok() const { return ok_; }
    platform::WebView& view() { return *view_; }
    platform::GtkMainWindow& window() { return *window_; }

    // The browser widget of the page.
    WebKitWebView* widget() const {
        GList* children = gtk_container_get_children(GTK_CONTAINER(window_->overlay()));
        WebKitWebView* found = nullptr;
        for (GList* it = children; it != nullptr; it = it->next) {
            if (WEBKIT_IS_WEB_VIEW(it->data)) {
                found = WEBKIT_WEB_VIEW(it->data);
            }
        }
        g_list_free(children);
        return found;
    }

    // Hands a snapshot to the page exactly the way the host does.
    void render(const App& app) {
        view_->run_script(sidebar::page_call(sidebar::kRenderState,
                                             sidebar::snapshot_value(app::snapshot_input(app))));
    }
    void render_json(const std::string& json) {
        view_->run_script("window.__renderState && window.__renderState(" + json + ");");
    }

    // Runs `body` as an async function in the page and returns what it
    // returns (JSON-serialised on the way). A thrown error fails the test and
    // gives null. The reply takes the same channel as the page's posts, so
    // once it has arrived everything the page posted before it has too.
    nlohmann::json eval(const std::string& body) {
        const int n = ++probes_;
        const std::string prefix = "probe:" + std::to_string(n) + ":";
        const std::string send = options_.ipc ? "window.ipc.postMessage(s)" : "document.title = s";
        view_->run_script(
            "(function () {"
            "  const send = (o) => { const s = '" +
            prefix + "' + JSON.stringify(o); " + send +
            "; };"
            "  (async () => {" +
            body +
            "\n})().then(v => send({ value: v === undefined ? null : v }),"
            "             e => send({ error: String(e && e.stack || e) }));"
            "})();");
        std::optional<nlohmann::json> reply;
        const bool answered = wait_until([&] {
            for (const auto& text : replies_) {
                if (text.rfind(prefix, 0) == 0) {
                    reply = nlohmann::json::parse(text.substr(prefix.size()), nullptr, false);
                    return true;
                }
            }
            return false;
        });
        if (!answered) {
            ADD_FAILURE() << "no answer to: " << body;
            return nullptr;
        }
        if (reply->is_discarded() || !reply->is_object()) {
            ADD_FAILURE() << "unreadable answer to: " << body;
            return nullptr;
        }
        if (reply->contains("error")) {
            ADD_FAILURE() << "the probe failed: " << (*reply)["error"] << "\n" << body;
            return nullptr;
        }
        return (*reply)["value"];
    }

    // Asks again until `body` gives true.
    bool wait_for(const std::string& body) {
        const bool met = wait_until([&] { return eval(body) == true; });
        EXPECT_TRUE(met) << "never true: " << body;
        return met;
    }

    // Lets the page run until its own clock (performance.now()) reaches `at`.
    void wait_page_time(double at) {
        eval("await new Promise(r => setTimeout(r, Math.max(0, " + std::to_string(at) +
             " - performance.now())));");
    }

    // What the page posted (probe answers left out), in order, as texts.
    const std::vector<std::string>& posted() const { return posted_; }

    // The posted texts parsed as the host parses them; one that does not
    // parse fails the test. Waits for one probe round trip first, so every
    // command the page sent before this call is in.
    std::vector<sidebar::Command> commands() {
        settle();
        std::vector<sidebar::Command> out;
        for (const auto& text : posted_) {
            auto parsed = app::parse_sidebar_command(text);
            if (parsed.ok()) {
                out.push_back(std::move(parsed).value());
            } else {
                ADD_FAILURE() << "the host would drop: " << text << " (" << parsed.error() << ")";
            }
        }
        return out;
    }
    // As commands(), then forgets them.
    std::vector<sidebar::Command> take_commands() {
        auto out = commands();
        posted_.clear();
        return out;
    }
    void settle() { eval("return true;"); }

    // Navigations the page tried besides loading itself.
    const std::vector<std::string>& refused_navigations() const { return refused_; }

    // From now on the view is placed the way the host places the sidebar:
    // its column, or the whole window while the page asks for it
    // (set_modal). Waits until the page has that width.
    void follow_host_layout(bool collapsed) {
        follow_host_ = true;
        collapsed_ = collapsed;
        place_as_host();
        wait_for("return window.innerWidth === " + std::to_string(host_width()) + ";");
    }
    // The width the host gives the view now.
    uint32_t host_width() const {
        return app::compute_layout(app::ContentSize{kPageWindowWidth, kPageWindowHeight},
                                   collapsed_, cover_)
            .sidebar.width;
    }

    // Resizes the view and waits until the page has its new width.
    void set_width(uint32_t width) {
        view_->set_bounds(platform::Rect{0, 0, width, kPageWindowHeight});
        wait_for("return window.innerWidth === " + std::to_string(width) + ";");
    }

    // Lets running animations and transitions end and two frames be drawn.
    void let_paint() {
        eval(
            "await Promise.all(document.getAnimations().map(a => a.finished));"
            "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
        drain_main_loop();
    }

    // Where a point of the page is on the screen, for real pointer input.
    std::pair<int, int> screen_point(double client_x, double client_y) const {
        GtkWidget* w = GTK_WIDGET(widget());
        GtkWidget* top = gtk_widget_get_toplevel(w);
        int wx = 0;
        int wy = 0;
        gtk_widget_translate_coordinates(w, top, 0, 0, &wx, &wy);
        int ox = 0;
        int oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        return {ox + wx + static_cast<int>(client_x), oy + wy + static_cast<int>(client_y)};
    }

    // The view as the web process paints it, as an image surface (owned by
    // the caller); null on failure.
    cairo_surface_t* snapshot() {
        struct Shot {
            bool done = false;
            cairo_surface_t* surface = nullptr;
            std::string error;
        } result;
        webkit_web_view_get_snapshot(
            widget(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* r = static_cast<Shot*>(data);
                GError* error = nullptr;
                r->surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (error != nullptr) {
                    r->error = error->message;
                    g_error_free(error);
                }
                r->done = true;
            },
            &result);
        if (!wait_until([&] { return result.done; })) {
            ADD_FAILURE() << "no snapshot";
            return nullptr;
        }
        if (result.surface == nullptr) {
            ADD_FAILURE() << "snapshot failed: " << result.error;
        }
        return result.surface;
    }

    // Every page error recorded since the load.
    nlohmann::json page_errors() { return eval("return window.__pageErrors;"); }

  private:
    void place_as_host() {
        view_->set_bounds(app::compute_layout(app::ContentSize{kPageWindowWidth, kPageWindowHeight},
                                              collapsed_, cover_)
                              .sidebar);
    }

    platform::WebViewCallbacks callbacks() {
        platform::WebViewCallbacks cb;
        cb.message = [this](const std::string& text) {
            const bool probe = text.rfind("probe:", 0) == 0;
            (probe ? replies_ : posted_).push_back(text);
            if (probe || !follow_host_) {
                return;
            }
            const auto message = nlohmann::json::parse(text, nullptr, false);
            if (message.is_object() && message.value("action", "") == "set_modal" &&
                message.contains("open") && message["open"].is_boolean()) {
                cover_ = message["open"].get<bool>();
                place_as_host();
            }
        };
        // As the program answers the sidebar's questions; the page's own
        // questions decide the language of their buttons.
        cb.confirm_buttons = [](const std::string& question) {
            return sidebar::confirm_buttons(question, false);
        };
        cb.title_changed = [this](const std::string& title) {
            if (title.rfind("probe:", 0) == 0) {
                replies_.push_back(title);
            } else if (title == kProductName) {
                title_seen_ = true;
            }
        };
        cb.allow_navigation = [this](const std::string& url, bool) {
            if (url == "about:blank") {
                return true;
            }
            refused_.push_back(url);
            return false;
        };
        cb.allow_new_window = [this](const std::string& url, bool) {
            refused_.push_back(url);
            return false;
        };
        return cb;
    }

    Options options_;
    TempDir dir_;
    std::unique_ptr<platform::GtkMainWindow> window_;
    platform::GtkWebViewHost host_;
    std::unique_ptr<platform::WebView> view_;
    std::vector<std::string> posted_;
    std::vector<std::string> replies_;
    std::vector<std::string> refused_;
    int probes_ = 0;
    bool follow_host_ = false;
    bool collapsed_ = false;
    bool cover_ = false;  // the last set_modal the page posted
    bool title_seen_ = false;
    bool ok_ = false;
};

// Writes an image surface as PNG into the artifact folder; its path.
inline std::filesystem::path save_artifact(cairo_surface_t* surface, const std::string& name) {
    std::filesystem::create_directories(artifact_dir());
    const auto path = artifact_dir() / name;
    EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
    return path;
}

// The whole screen as the user sees it, the main window and any dialog over
// it, as an image surface (owned by the caller); null on failure.
inline cairo_surface_t* screen_shot() {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                   gdk_window_get_height(root));
    if (pixbuf == nullptr) {
        ADD_FAILURE() << "the screen could not be read";
        return nullptr;
    }
    cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(pixbuf, 1, nullptr);
    g_object_unref(pixbuf);
    return surface;
}

}  // namespace lumaret::testing
