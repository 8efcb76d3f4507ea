#include "platform/gtk/web_view.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <list>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_window.h"
#include "util/log.h"

namespace lumaret::platform {
namespace {

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return text;
}

std::string unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

std::string escaped(const std::string& text) {
    // No reserved character may stay literal: ':' or '@' in a password
    // would otherwise end the user information early.
    gchar* out = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string result = out != nullptr ? out : "";
    g_free(out);
    return result;
}

bool valid_host(const std::string& host) {
    const std::string bare = unbracketed(host);
    if (bare.empty()) {
        return false;
    }
    return std::all_of(bare.begin(), bare.end(), [](unsigned char c) {
        return g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':';
    });
}

bool valid_port(const std::string& port) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(),
                     [](unsigned char c) { return g_ascii_isdigit(c); })) {
        return false;
    }
    const long value = std::stol(port);
    return value >= 1 && value <= 65535;
}

struct MemoryPressureSettingsFree {
    void operator()(WebKitMemoryPressureSettings* s) const {
        webkit_memory_pressure_settings_free(s);
    }
};

// WebKit has no per-view memory switch; a view created hidden in the
// background gets a web process that gives memory back early and often.
std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree> low_memory_settings() {
    std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsFree> settings(
        webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), 1024);  // MB
    webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), 0.2);
    webkit_memory_pressure_settings_set_strict_threshold(settings.get(), 0.35);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), 15.0);
    return settings;
}

SoupCookie* to_soup_cookie(const ViewCookie& cookie) {
    if (cookie.name.empty()) {
        return nullptr;
    }
    std::string domain = cookie.domain;
    domain.erase(0, domain.find_first_not_of(" \t\r\n"));
    domain.erase(domain.find_last_not_of(" \t\r\n") + 1);
    if (domain.empty() || domain == ".") {
        return nullptr;
    }
    const std::string path = cookie.path.empty() ? "/" : cookie.path;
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

std::string message_text(WebKitJavascriptResult* result) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_string(value)) {
        // As bytes, so a NUL inside the text does not cut it short.
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        std::string text(data != nullptr ? data : "", size);
        g_bytes_unref(bytes);
        return text;
    }
    gchar* text = jsc_value_to_string(value);
    std::string result_text = text != nullptr ? text : "";
    g_free(text);
    return result_text;
}

class GtkWebView;

// A window a page opened, sharing its opener's profile, scripts and
// handlers. Owned by the workspace view that (directly or not) opened it.
struct Popup {
    GObjectPtr<WebKitWebView> view;
    GObjectPtr<GtkWidget> window;
    std::vector<SignalConnection> signals;
    bool closed = false;

    ~Popup() {
        signals.clear();
        if (window && !closed) {
            gtk_widget_destroy(window.get());
        }
    }
};

class GtkWebView final : public WebView {
  public:
    static Result<std::unique_ptr<GtkWebView>> create(GtkMainWindow& window,
                                                      const WebViewSpec& spec,
                                                      WebViewCallbacks callbacks);
    ~GtkWebView() override;

    void set_bounds(const Rect& logical) override { place_view_widget(widget(), logical); }
    void set_visible(bool visible) override { gtk_widget_set_visible(widget(), visible); }
    void focus() override { gtk_widget_grab_focus(widget()); }
    void run_script(const std::string& script) override {
        webkit_web_view_evaluate_javascript(view_.get(), script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, on_script_done, nullptr);
    }
    void load_uri(const std::string& uri) override {
        webkit_web_view_load_uri(view_.get(), uri.c_str());
    }
    void load_html(const std::string& html) override {
        webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
    }
    void import_cookies(std::vector<ViewCookie> cookies, std::function<void()> done) override;
    void export_cookies(std::function<void(Result<std::vector<ViewCookie>>)> done) override;

  private:
    explicit GtkWebView(WebViewCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

    GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
    WebKitCookieManager* cookie_manager() const {
        return webkit_website_data_manager_get_cookie_manager(data_manager_.get());
    }
    // Handlers every view of this profile shares, pop-ups included.
    void connect_common(WebKitWebView* view, std::vector<SignalConnection>& into);
    bool ask_navigation(const std::string& uri);
    void schedule_prune();

    static void on_script_done(GObject* view, GAsyncResult* result, gpointer);
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self);
    static void on_title(GObject* view, GParamSpec*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action,
                                gpointer self);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
    static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                    gpointer self);
    static void on_popup_ready(WebKitWebView* view, gpointer popup);
    static void on_popup_close(WebKitWebView*, gpointer popup);
    static void on_popup_title(GObject* view, GParamSpec*, gpointer popup);
    static void on_popup_destroyed(GtkWidget*, gpointer self);
    static gboolean prune_popups(gpointer self);

    WebViewCallbacks callbacks_;
    std::optional<ProxySpec> proxy_;
    GObjectPtr<WebKitWebsiteDataManager> data_manager_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<GCancellable> cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    std::vector<SignalConnection> signals_;
    std::list<std::unique_ptr<Popup>> popups_;
    guint prune_source_ = 0;
    // Async completions hold a weak reference: expired = the view is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // The main frame's current navigation: whether the program was asked
    // about it and what it answered.
    bool navigation_asked_ = false;
    bool navigation_allowed_ = true;
};

Result<std::unique_ptr<GtkWebView>> GtkWebView::create(GtkMainWindow& window,
                                                       const WebViewSpec& spec,
                                                       WebViewCallbacks callbacks) {
    std::string proxy_address;
    if (spec.proxy) {
        auto address = proxy_uri(*spec.proxy);
        if (!address) {
            return std::move(address).release_error();
        }
        proxy_address = std::move(address).value();
    }

    // WebKit makes do without them (in memory), so the view is still made.
    for (const std::filesystem::path& folder : {spec.data_dir, spec.cache_dir}) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            log::warning(log::kPlatform, "Could not create ", folder, ": ", ec.message());
        }
    }

    std::unique_ptr<GtkWebView> self(new GtkWebView(std::move(callbacks)));
    if (spec.proxy && spec.proxy->scheme == ProxySpec::Scheme::Http) {
        self->proxy_ = spec.proxy;
    }

    self->data_manager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", spec.data_dir.c_str(),
                                        "base-cache-directory", spec.cache_dir.c_str(), nullptr));
    if (!self->data_manager_) {
        return make_error("Could not create the browser data manager");
    }
    if (spec.proxy) {
        WebKitNetworkProxySettings* proxy =
            webkit_network_proxy_settings_new(proxy_address.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(
            self->data_manager_.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
    } else {
        // Not DEFAULT: the desktop's proxy must not apply to a workspace
        // that has none.
        webkit_website_data_manager_set_network_proxy_settings(
            self->data_manager_.get(), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    }

    // Never the default context: each view is a profile of its own.
    if (spec.low_memory) {
        auto memory = low_memory_settings();
        self->context_ = GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
            g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", self->data_manager_.get(),
                         "memory-pressure-settings", memory.get(), nullptr)));
    } else {
        self->context_ = GObjectPtr<WebKitWebContext>::adopt(
            webkit_web_context_new_with_website_data_manager(self->data_manager_.get()));
    }
    if (!self->context_) {
        return make_error("Could not create the browser context");
    }
    webkit_web_context_set_sandbox_enabled(self->context_.get(), TRUE);

    // Cookies live in memory only unless told where to persist, which must
    // happen before the first load.
    const std::filesystem::path cookie_file =
        spec.cookie_file.empty() ? spec.data_dir / "cookies.sqlite" : spec.cookie_file;
    WebKitCookieManager* cookies = self->cookie_manager();
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);

    self->content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (const std::string& source : spec.user_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(self->content_.get(), script);
        webkit_user_script_unref(script);
    }
    const std::string message_signal = std::string("script-message-received::") + kIpcHandlerName;
    self->signals_.emplace_back(self->content_.get(), message_signal.c_str(),
                                G_CALLBACK(on_message), self.get());
    if (!webkit_user_content_manager_register_script_message_handler(self->content_.get(),
                                                                     kIpcHandlerName)) {
        return make_error("Could not register the page message handler");
    }

    auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);
    // Calls need peer connections besides the camera and microphone.
    webkit_settings_set_enable_webrtc(settings.get(), TRUE);
    // Every window.open reaches the new-window policy, as it does in other
    // embedded browsers, instead of a built-in pop-up blocker.
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
    auto policies = GObjectPtr<WebKitWebsitePolicies>::adopt(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

    self->view_ = GObjectPtr<WebKitWebView>::adopt(
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context_.get(),
                                     "user-content-manager", self->content_.get(), "settings",
                                     settings.get(), "website-policies", policies.get(), nullptr)));
    if (!self->view_) {
        return make_error("Could not create the browser view");
    }
    WebKitWebView* view = self->view_.get();
    auto* data = self.get();
    self->connect_common(view, self->signals_);
    self->signals_.emplace_back(view, "notify::title", G_CALLBACK(on_title), data);
    self->signals_.emplace_back(view, "load-changed", G_CALLBACK(on_load_changed), data);
    self->signals_.emplace_back(view, "load-failed", G_CALLBACK(on_load_failed), data);
    self->signals_.emplace_back(view, "decide-policy", G_CALLBACK(on_decide_policy), data);

    if (spec.layer == ViewLayer::Sidebar) {
        window.add_sidebar_child(self->widget(), spec.bounds);
    } else {
        window.add_workspace_child(self->widget(), spec.bounds);
    }
    gtk_widget_set_visible(self->widget(), spec.visible);
    return self;
}

void GtkWebView::connect_common(WebKitWebView* view, std::vector<SignalConnection>& into) {
    into.emplace_back(view, "create", G_CALLBACK(on_create), this);
    into.emplace_back(view, "permission-request", G_CALLBACK(on_permission), this);
    if (proxy_ && proxy_->credentials) {
        into.emplace_back(view, "authenticate", G_CALLBACK(on_authenticate), this);
    }
}

GtkWebView::~GtkWebView() {
    alive_.reset();
    g_cancellable_cancel(cancellable_.get());
    if (prune_source_ != 0) {
        g_source_remove(prune_source_);
    }
    popups_.clear();
    signals_.clear();
    if (content_) {
        webkit_user_content_manager_unregister_script_message_handler(content_.get(),
                                                                      kIpcHandlerName);
    }
    if (view_) {
        if (GtkWidget* parent = gtk_widget_get_parent(widget())) {
            gtk_container_remove(GTK_CONTAINER(parent), widget());
        }
        // Closes the page, so its web process ends; dropping the context and
        // the data manager below ends the network process, which is what
        // keeps files in the data folder open.
        gtk_widget_destroy(widget());
    }
    view_.reset();
    content_.reset();
    context_.reset();
    data_manager_.reset();
}

bool GtkWebView::ask_navigation(const std::string& uri) {
    navigation_asked_ = true;
    navigation_allowed_ = !callbacks_.allow_navigation || callbacks_.allow_navigation(uri);
    return navigation_allowed_;
}

// A script that fails changes nothing; what it returned is not needed.
void GtkWebView::on_script_done(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) {
        g_object_unref(value);
    }
    if (error != nullptr) {
        log::info(log::kPlatform, "A script in a view failed: ",
                  error->message != nullptr ? error->message : "unknown error");
        g_error_free(error);
    }
}

void GtkWebView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (self->callbacks_.message) {
        self->callbacks_.message(message_text(result));
    }
}

void GtkWebView::on_title(GObject* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    if (title != nullptr && self->callbacks_.title_changed) {
        self->callbacks_.title_changed(title);
    }
}

// WebKitGTK cannot tell a main-frame navigation from an iframe's when the
// navigation starts, so the policy waits for the main frame's response, or
// for the main frame's load to fail (no server, a scheme WebKit does not
// load, such as mailto:). Either way the program is asked once per
// navigation, and a refused one never replaces the page on screen.
void GtkWebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->navigation_asked_ = false;
        self->navigation_allowed_ = true;
    }
}

gboolean GtkWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Superseded loads and our own refusals: WebKit shows nothing for them.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return FALSE;
    }
    if (!self->navigation_asked_) {
        std::weak_ptr<int> alive = self->alive_;
        const bool allowed = self->ask_navigation(uri != nullptr ? uri : "");
        if (alive.expired()) {
            return TRUE;
        }
        return allowed ? FALSE : TRUE;
    }
    // Allowed: WebKit's error page. Refused: keep the page that is shown.
    return self->navigation_allowed_ ? FALSE : TRUE;
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // New windows are decided in "create", which follows a
        // NEW_WINDOW_ACTION and is the only step window.open() takes.
        return FALSE;
    }
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        return FALSE;  // an iframe's own load is never the program's business
    }
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    std::weak_ptr<int> alive = self->alive_;
    const bool allowed = self->ask_navigation(uri != nullptr ? uri : "");
    if (!allowed || alive.expired()) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;  // WebKit's own choice: show it, or download what it cannot show
}

GtkWidget* GtkWebView::on_create(WebKitWebView* opener, WebKitNavigationAction* action,
                                 gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = request != nullptr && webkit_uri_request_get_uri(request) != nullptr
                          ? webkit_uri_request_get_uri(request)
                          : "";
    // window.open() without an address opens an empty document.
    if (uri.empty()) {
        uri = "about:blank";
    }
    std::weak_ptr<int> alive = self->alive_;
    const bool allowed =
        !self->callbacks_.allow_new_window || self->callbacks_.allow_new_window(uri);
    if (!allowed || alive.expired()) {
        return nullptr;
    }

    auto popup = std::make_unique<Popup>();
    popup->view = GObjectPtr<WebKitWebView>::adopt(
        WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener)));
    popup->window = GObjectPtr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* toplevel = gtk_widget_get_toplevel(self->widget());
    if (GTK_IS_WINDOW(toplevel)) {
        gtk_window_set_transient_for(GTK_WINDOW(popup->window.get()), GTK_WINDOW(toplevel));
    }
    gtk_window_set_default_size(GTK_WINDOW(popup->window.get()), 800, 600);
    gtk_container_add(GTK_CONTAINER(popup->window.get()), GTK_WIDGET(popup->view.get()));

    WebKitWebView* view = popup->view.get();
    Popup* raw = popup.get();
    self->connect_common(view, popup->signals);
    popup->signals.emplace_back(view, "ready-to-show", G_CALLBACK(on_popup_ready), raw);
    popup->signals.emplace_back(view, "close", G_CALLBACK(on_popup_close), raw);
    popup->signals.emplace_back(view, "notify::title", G_CALLBACK(on_popup_title), raw);
    popup->signals.emplace_back(popup->window.get(), "destroy", G_CALLBACK(on_popup_destroyed),
                                self);
    g_object_set_data(G_OBJECT(popup->window.get()), "lumaret-popup", raw);
    self->popups_.push_back(std::move(popup));
    // WebKit keeps no reference of its own; the pop-up window holds the view.
    return GTK_WIDGET(view);
}

void GtkWebView::on_popup_ready(WebKitWebView* view, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    if (geometry.width > 0 && geometry.height > 0) {
        gtk_window_resize(GTK_WINDOW(popup->window.get()), geometry.width, geometry.height);
    }
    gtk_widget_show_all(popup->window.get());
}

void GtkWebView::on_popup_close(WebKitWebView*, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    // The window's "destroy" marks the pop-up; it is freed from an idle, not
    // inside WebKit's own signal.
    gtk_widget_destroy(popup->window.get());
}

void GtkWebView::on_popup_title(GObject* view, GParamSpec*, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    gtk_window_set_title(GTK_WINDOW(popup->window.get()), title != nullptr ? title : "");
}

void GtkWebView::on_popup_destroyed(GtkWidget* window, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (auto* popup = static_cast<Popup*>(g_object_get_data(G_OBJECT(window), "lumaret-popup"))) {
        popup->closed = true;
        self->schedule_prune();
    }
}

void GtkWebView::schedule_prune() {
    if (prune_source_ == 0) {
        prune_source_ = g_idle_add(prune_popups, this);
    }
}

gboolean GtkWebView::prune_popups(gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->prune_source_ = 0;
    self->popups_.remove_if([](const std::unique_ptr<Popup>& p) { return p->closed; });
    return G_SOURCE_REMOVE;
}

gboolean GtkWebView::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // Microphone and camera only; screen sharing keeps WebKit's answer.
        if (webkit_user_media_permission_is_for_display_device(media)) {
            return FALSE;
        }
        if (webkit_user_media_permission_is_for_audio_device(media) ||
            webkit_user_media_permission_is_for_video_device(media)) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
        return FALSE;
    }
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        webkit_permission_request_allow(request);
        return TRUE;
    }
    return FALSE;
}

gboolean GtkWebView::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                     gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (!self->proxy_ || !self->proxy_->credentials ||
        !webkit_authentication_request_is_for_proxy(request)) {
        return FALSE;
    }
    const char* host = webkit_authentication_request_get_host(request);
    if (host == nullptr ||
        ascii_lower(unbracketed(host)) != ascii_lower(unbracketed(self->proxy_->host))) {
        return FALSE;
    }
    if (webkit_authentication_request_is_retry(request)) {
        // The proxy refused these credentials; sending them again would only
        // repeat the refusal.
        log::warning(log::kPlatform, "The proxy ", host, " refused the workspace's credentials");
        webkit_authentication_request_cancel(request);
        return TRUE;
    }
    const ProxyCredentials& credentials = *self->proxy_->credentials;
    WebKitCredential* credential =
        webkit_credential_new(credentials.username.c_str(), credentials.password.c_str(),
                              WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return TRUE;
}

// A pending cookie operation keeps the cookie manager alive, and the cookie
// manager must not outlive its data manager (WebKit crashes in its
// dispose). So every operation holds the data manager too, and lets go of it
// only after the operation's own references are gone.
void release_later(GObjectPtr<WebKitWebsiteDataManager> manager) {
    g_idle_add(
        [](gpointer object) -> gboolean {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
        },
        manager.release());
}

struct ImportState {
    size_t pending = 0;
    std::function<void()> done;
    std::weak_ptr<int> alive;
    GObjectPtr<WebKitWebsiteDataManager> keep;

    void finish_one() {
        if (--pending == 0) {
            if (!alive.expired() && done) {
                done();
            }
            release_later(std::move(keep));
            delete this;
        }
    }
};

void GtkWebView::import_cookies(std::vector<ViewCookie> cookies, std::function<void()> done) {
    auto* state = new ImportState{};
    state->done = std::move(done);
    state->alive = alive_;
    state->keep = data_manager_;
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
        ++state->pending;
        webkit_cookie_manager_add_cookie(
            cookie_manager(), soup, cancellable_.get(),
            [](GObject* source, GAsyncResult* result, gpointer user) {
                // A cookie WebKit refuses is skipped.
                GError* error = nullptr;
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

void GtkWebView::export_cookies(std::function<void(Result<std::vector<ViewCookie>>)> done) {
    struct ExportState {
        std::function<void(Result<std::vector<ViewCookie>>)> done;
        std::weak_ptr<int> alive;
        GObjectPtr<WebKitWebsiteDataManager> keep;
        ~ExportState() { release_later(std::move(keep)); }
    };
    auto* state = new ExportState{std::move(done), alive_, data_manager_};
    webkit_cookie_manager_get_all_cookies(
        cookie_manager(), cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer user) {
            std::unique_ptr<ExportState> state(static_cast<ExportState*>(user));
            GError* error = nullptr;
            GList* list = webkit_cookie_manager_get_all_cookies_finish(
                WEBKIT_COOKIE_MANAGER(source), result, &error);
            if (state->alive.expired() || !state->done) {
                g_clear_error(&error);
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                return;
            }
            if (error != nullptr) {
                std::string message = error->message != nullptr ? error->message : "";
                g_error_free(error);
                state->done(make_error("Could not read the cookies: " + message));
                return;
            }
            std::vector<ViewCookie> cookies;
            for (GList* it = list; it != nullptr; it = it->next) {
                cookies.push_back(from_soup_cookie(static_cast<SoupCookie*>(it->data)));
            }
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            state->done(std::move(cookies));
        },
        state);
}

}  // namespace

Result<std::string> proxy_uri(const ProxySpec& proxy) {
    if (!valid_host(proxy.host)) {
        return make_error("Invalid proxy host");
    }
    if (!valid_port(proxy.port)) {
        return make_error("Invalid proxy port");
    }
    const std::string bare = unbracketed(proxy.host);
    const std::string host = bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
    if (proxy.scheme == ProxySpec::Scheme::Http) {
        return "http://" + host + ":" + proxy.port;
    }
    std::string user_info;
    if (proxy.credentials && !proxy.credentials->username.empty()) {
        user_info =
            escaped(proxy.credentials->username) + ":" + escaped(proxy.credentials->password) + "@";
    }
    return "socks5://" + user_info + host + ":" + proxy.port;
}

Result<std::unique_ptr<WebView>> GtkWebViewHost::create_view(MainWindow& window,
                                                             const WebViewSpec& spec,
                                                             WebViewCallbacks callbacks) {
    auto* gtk_window = dynamic_cast<GtkMainWindow*>(&window);
    if (gtk_window == nullptr) {
        log::error(log::kPlatform, "Browser views need a GTK main window");
        return make_error("Browser views need a GTK main window");
    }
    auto view = GtkWebView::create(*gtk_window, spec, std::move(callbacks));
    if (!view) {
        log::warning(log::kPlatform, "Could not create a browser view for ", spec.data_dir, ": ",
                     view.error());
        return std::move(view).release_error();
    }
    return std::unique_ptr<WebView>(std::move(view).value());
}

}  // namespace lumaret::platform
