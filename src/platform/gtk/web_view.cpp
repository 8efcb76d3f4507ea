#include "platform/gtk/web_view.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/gtk/engine_notifications.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/weak_idle.h"
#include "platform/gtk/web_view_cookies.h"
#include "platform/gtk/web_view_dialogs.h"
#include "platform/gtk/web_view_downloads.h"
#include "platform/gtk/web_view_errors.h"
#include "platform/gtk/web_view_find.h"
#include "platform/gtk/web_view_menu.h"
#include "platform/gtk/web_view_popups.h"
#include "platform/gtk/web_view_profile.h"
#include "util/log.h"
#include "util/weak_ptr.h"
#include "workspaces/proxy_address.h"

namespace lumaret::platform {
namespace {

// The script world of the view's channel scripts and its message handler.
constexpr const char* kChannelWorld = "lumaret-channel";

// Document-start scripts for every frame; `world` nullptr is the page's own.
void add_scripts(WebKitUserContentManager* content, const std::vector<std::string>& sources,
                 const char* world) {
    for (const std::string& source : sources) {
        WebKitUserScript* script =
            world != nullptr
                ? webkit_user_script_new_for_world(
                      source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                         nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
}

enum class MessageRefusal { TooLong, NotText };

// Longer than any key's name ("F1", "AudioVolumeMute").
constexpr size_t kMaxKeyNameBytes = 32;

// An object's own string property, as the channel script set it.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* field = jsc_value_object_get_property(object, name);
    if (field == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (jsc_value_is_string(field)) {
        gchar* raw = jsc_value_to_string(field);
        if (raw != nullptr) {
            text = raw;
            g_free(raw);
        }
    }
    g_object_unref(field);
    return text;
}

bool boolean_property(JSCValue* object, const char* name) {
    JSCValue* field = jsc_value_object_get_property(object, name);
    if (field == nullptr) {
        return false;
    }
    const bool on = jsc_value_is_boolean(field) && jsc_value_to_boolean(field);
    g_object_unref(field);
    return on;
}

// A string's length in UTF-16 units, read without copying the string. Its
// UTF-8 form is at least as many bytes.
std::optional<double> utf16_length(JSCValue* string) {
    JSCValue* length = jsc_value_object_get_property(string, "length");
    if (length == nullptr) {
        return std::nullopt;
    }
    std::optional<double> units;
    if (jsc_value_is_number(length)) {
        units = jsc_value_to_double(length);
    }
    g_object_unref(length);
    return units;
}

// What a message weighs against the view's flood bounds, read without
// copying it; `units` is a string's length.
size_t message_weight(JSCValue* value, std::optional<double> units) {
    if (jsc_value_is_string(value)) {
        return units && *units < static_cast<double>(kPageMessageFloodBytes)
                   ? static_cast<size_t>(*units)
                   : kPageMessageFloodBytes;
    }
    return jsc_value_is_object(value) ? kPageMessageObjectWeight : 8;
}

// The message as text, or why it is dropped. Objects (arrays among them) are
// never turned into text: that runs the page's own conversions, to any depth.
std::variant<std::string, MessageRefusal> message_text(JSCValue* value,
                                                       std::optional<double> units) {
    if (jsc_value_is_string(value)) {
        if (!units || *units > static_cast<double>(kMaxPageMessageBytes)) {
            return MessageRefusal::TooLong;
        }
        // As bytes, so a NUL inside the text does not cut it short.
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        std::variant<std::string, MessageRefusal> text = MessageRefusal::TooLong;
        if (size <= kMaxPageMessageBytes) {
            text = std::string(data != nullptr ? data : "", size);
        }
        g_bytes_unref(bytes);
        return text;
    }
    if (!jsc_value_is_number(value) && !jsc_value_is_boolean(value) && !jsc_value_is_null(value) &&
        !jsc_value_is_undefined(value)) {
        return MessageRefusal::NotText;
    }
    gchar* text = jsc_value_to_string(value);
    std::string result_text = text != nullptr ? text : "";
    g_free(text);
    return result_text;
}

class GtkWebView final : public WebView {
  public:
    static Result<std::unique_ptr<GtkWebView>> create(GtkMainWindow& window,
                                                      const WebViewSpec& spec,
                                                      WebViewCallbacks callbacks);
    ~GtkWebView() override;

    void set_bounds(const Rect& logical) override { place_view_widget(widget(), logical); }
    void set_visible(bool visible) override {
        gtk_widget_set_visible(widget(), visible);
        if (!visible && find_bar_) {
            find_bar_->close();
        }
    }
    void focus() override { gtk_widget_grab_focus(widget()); }
    void run_script(const std::string& script) override {
        webkit_web_view_evaluate_javascript(view_.get(), script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, on_script_done, nullptr);
    }
    void load_uri(const std::string& uri) override {
        program_load_ = uri;
        webkit_web_view_load_uri(view_.get(), uri.c_str());
    }
    void load_html(const std::string& html) override {
        program_load_ = "about:blank";
        webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
    }
    void show_find_bar(const FindBarTexts& texts) override {
        if (!find_bar_) {
            find_bar_ = std::make_unique<FindBar>(view_.get());
        }
        find_bar_->show(texts);
    }
    void print() override { print_view(view_.get()); }
    void set_zoom_level(double level) override {
        webkit_web_view_set_zoom_level(view_.get(), level);
    }
    double zoom_level() const override { return webkit_web_view_get_zoom_level(view_.get()); }
    void set_spell_languages(const std::vector<std::string>& languages) override {
        pending_spell_.reset();
        set_spell_checking(profile_.context.get(), languages);
    }
    void import_cookies(std::vector<ViewCookie> cookies, std::function<void()> done) override;
    void export_cookies(std::function<void(Result<std::vector<ViewCookie>>)> done) override;
    void when_released(std::function<void()> released) override {
        notify_when_released(profile_, std::move(released));
    }
    void notification_clicked() override;

  private:
    GtkWebView(WebViewCallbacks callbacks, BrowserProfile profile)
        : callbacks_(std::make_shared<const WebViewCallbacks>(std::move(callbacks))),
          profile_(std::move(profile)) {}

    GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
    // Handlers every view of this profile shares, pop-ups included.
    void connect_common(WebKitWebView* view, std::vector<SignalConnection>& into);
    // The program's answer; nullopt when the program destroyed the view
    // while deciding.
    std::optional<bool> ask_navigation(const std::string& uri);
    // Whether the latest navigation action towards `uri` came from the
    // user's gesture; the record is used up.
    bool take_gesture(const std::string& uri);
    void note_navigation_action(WebKitNavigationAction* action);
    void refuse_message(MessageRefusal why);
    // The channel script's own objects: a notice of what it dropped
    // (logged, once per view and kind) or a key press. False for any other
    // object.
    bool take_channel_object(JSCValue* value);
    void take_channel_notice(JSCValue* value);
    void take_key_press(JSCValue* value);
    // True when this message takes the page past the flood bounds.
    bool floods(size_t weight);
    void end_flooding_process();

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
    static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request,
                                  gpointer self);
    static void on_initialize_notifications(WebKitWebContext* context, gpointer self);
    static gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                                         gpointer self);
    static void on_notification_closed(WebKitNotification* notification, gpointer self);
    bool notification_origin(const char* uri) const;
    static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                    gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer self);
    void report_zoom(const ZoomGesture& gesture);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer self);
    // A program-only page: true when the navigation may go on.
    bool program_navigation(WebKitNavigationAction* action);
    void apply_pending_spell();

    // What the program hears about the page's loads and the web process:
    // connected after the navigation policy's handlers, so a load the
    // policy refused never reaches them.
    void connect_page_reports(WebKitWebView* view);
    static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer self);
    static gboolean on_load_failure(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer self);
    static gboolean on_tls_failure(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                   GTlsCertificateFlags errors, gpointer self);
    static void on_load_report(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_response_report(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self);
    // False when the program refused the load or destroyed the view.
    bool load_allowed(const char* uri);

    // A callback may destroy the view, so each call runs on a reference of
    // its own, and after one nothing of the view is touched before a weak
    // pointer shows it is still there.
    std::shared_ptr<const WebViewCallbacks> callbacks_;
    std::optional<ProxySpec> proxy_;  // an HTTP proxy, whose challenges are answered
    BrowserProfile profile_;
    GObjectPtr<WebKitUserContentManager> content_;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<GCancellable> cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    std::vector<SignalConnection> signals_;
    PopupWindows popups_;
    std::unique_ptr<FindBar> find_bar_;
    ConfirmDialogs confirms_;
    ContextMenuFilter menus_;
    bool program_page_only_ = false;
    // The address of the program's latest load that has not started yet.
    std::optional<std::string> program_load_;
    std::unique_ptr<ViewDownloads> downloads_;
    // The main frame's current navigation: whether the program was asked
    // about it and what it answered.
    bool navigation_asked_ = false;
    bool navigation_allowed_ = true;
    // Connections go through a proxy; it refused our credentials during the
    // current load.
    bool via_proxy_ = false;
    bool proxy_refused_ = false;
    // Addresses the user's latest gestures navigate to, newest last. The
    // policy learns whether a navigation is the user's when it starts, and
    // decides on the main frame's response or failure.
    std::deque<std::string> gesture_uris_;
    std::filesystem::path data_dir_;  // names the view in log lines
    std::vector<std::string> notification_origins_;
    // The spell checker's languages, until the first page has come.
    std::optional<std::vector<std::string>> pending_spell_;
    // The page's engine notifications that are still open, newest last.
    std::deque<GObjectPtr<WebKitNotification>> notifications_;
    std::unique_ptr<WorkerNotificationPoll> worker_notifications_;
    bool long_message_logged_ = false;
    bool object_message_logged_ = false;
    // What is left of the page's allowance of messages and bytes, refilled
    // at the channel's rate per second.
    int64_t flood_refilled_us_ = -1;
    double flood_messages_left_ = 0;
    double flood_bytes_left_ = 0;
    bool flood_logged_ = false;
    bool channel_flood_logged_ = false;
    bool flood_ending_ = false;                      // its process ends as soon as WebKit returns
    WeakPtrFactory<GtkWebView> weak_factory_{this};  // last
};

Result<std::unique_ptr<GtkWebView>> GtkWebView::create(GtkMainWindow& window,
                                                       const WebViewSpec& spec,
                                                       WebViewCallbacks callbacks) {
    std::unique_ptr<GtkWebView> self(
        new GtkWebView(std::move(callbacks), TRY(create_browser_profile(spec))));
    if (spec.proxy && spec.proxy->scheme == ProxySpec::Scheme::Http) {
        self->proxy_ = spec.proxy;
    }
    self->via_proxy_ = spec.proxy.has_value();
    self->data_dir_ = spec.data_dir;
    self->program_page_only_ = spec.program_page_only;
    self->notification_origins_ = spec.notification_origins;
    // Before the first page: the engine asks once, when it starts its first
    // web process.
    self->signals_.emplace_back(self->profile_.context.get(), "initialize-notification-permissions",
                                G_CALLBACK(on_initialize_notifications), self.get());
    // The context is the profile's own, so whatever downloads in it (the
    // view, its pop-ups) belongs to this view.
    self->downloads_ =
        std::make_unique<ViewDownloads>(self->profile_.context.get(), spec.download_dir,
                                        spec.download_stall_timeout, self->callbacks_);

    self->content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Both worlds' scripts run before the page's own; WebKit does not keep
    // an order between worlds.
    add_scripts(self->content_.get(), spec.channel_scripts, kChannelWorld);
    add_scripts(self->content_.get(), spec.user_scripts, nullptr);
    const std::string message_signal = std::string("script-message-received::") + kIpcHandlerName;
    self->signals_.emplace_back(self->content_.get(), message_signal.c_str(),
                                G_CALLBACK(on_message), self.get());
    // Registered in the channel's world only: the page's own scripts, in
    // whatever frame, never see the handler.
    if (!webkit_user_content_manager_register_script_message_handler_in_world(
            self->content_.get(), kIpcHandlerName, kChannelWorld)) {
        return make_error("Could not register the page message handler");
    }

    auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    if (spec.layer == ViewLayer::Sidebar) {
        // One small page of our own. Without a GPU, accelerated compositing
        // is drawn in software into layers of the whole view's size, most of
        // a view's memory; the page has no animation that needs it.
        webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // It never navigates back, plays media, calls or draws 3D. (No cache
        // model of its own: WebKit applies that to every context.)
        webkit_settings_set_enable_page_cache(settings.get(), FALSE);
        webkit_settings_set_enable_media_stream(settings.get(), FALSE);
        webkit_settings_set_enable_webrtc(settings.get(), FALSE);
        webkit_settings_set_enable_webgl(settings.get(), FALSE);
        webkit_settings_set_enable_2d_canvas_acceleration(settings.get(), FALSE);
        webkit_settings_set_enable_webaudio(settings.get(), FALSE);
        webkit_settings_set_enable_media(settings.get(), FALSE);
    } else {
        webkit_settings_set_enable_media_stream(settings.get(), TRUE);
        // Calls need peer connections besides the camera and microphone.
        webkit_settings_set_enable_webrtc(settings.get(), TRUE);
    }
    if (spec.developer_tools) {
        webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
    }
    // Every window.open reaches the new-window policy, as it does in other
    // embedded browsers, instead of a built-in pop-up blocker.
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
    auto policies = GObjectPtr<WebKitWebsitePolicies>::adopt(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

    self->view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->profile_.context.get(),
                     "user-content-manager", self->content_.get(), "settings", settings.get(),
                     "website-policies", policies.get(), nullptr)));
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
    if (self->callbacks_->confirm_buttons) {
        self->signals_.emplace_back(view, "script-dialog", G_CALLBACK(on_script_dialog), data);
    }
    if (self->callbacks_->notification) {
        self->signals_.emplace_back(view, "show-notification", G_CALLBACK(on_show_notification),
                                    data);
        // A service worker's own notifications take the same way, read out
        // of the page, never shown by the engine itself.
        keep_engine_notifications_off_desktop();
        self->worker_notifications_ = std::make_unique<WorkerNotificationPoll>(
            view, kChannelWorld,
            [weak = self->weak_factory_.get_weak_ptr()](const PageNotification& shown) {
                if (!weak) {
                    return;
                }
                const auto callbacks = weak->callbacks_;
                callbacks->notification(shown);
            });
    }
    // Handlers run before the view's own, which would hand the keys to the
    // page and scroll it with the wheel.
    webkit_web_view_set_zoom_level(view, spec.zoom_level);
    if (self->callbacks_->zoom_gesture) {
        self->signals_.emplace_back(view, "key-press-event", G_CALLBACK(on_key_press), data);
        self->signals_.emplace_back(view, "scroll-event", G_CALLBACK(on_scroll), data);
    }
    self->connect_page_reports(view);
    // Never for the sidebar's context: WebKit's spell checker is one for
    // the whole program, and a context without languages would switch it off.
    // Opening the dictionaries holds the UI thread for tens of milliseconds,
    // so it waits until the first page has come.
    if (spec.layer == ViewLayer::Workspace) {
        self->pending_spell_ = spec.spell_languages;
    }

    if (spec.layer == ViewLayer::Sidebar) {
        window.add_sidebar_child(self->widget(), spec.bounds);
    } else {
        window.add_workspace_child(self->widget(), spec.bounds);
    }
    gtk_widget_set_visible(self->widget(), spec.visible);
    return self;
}

void GtkWebView::apply_pending_spell() {
    if (pending_spell_) {
        const std::vector<std::string> languages = std::move(*pending_spell_);
        pending_spell_.reset();
        set_spell_checking(profile_.context.get(), languages);
    }
}

void GtkWebView::connect_common(WebKitWebView* view, std::vector<SignalConnection>& into) {
    into.emplace_back(view, "create", G_CALLBACK(on_create), this);
    into.emplace_back(view, "permission-request", G_CALLBACK(on_permission), this);
    if (callbacks_->context_menu) {
        into.emplace_back(view, "context-menu", G_CALLBACK(on_context_menu), this);
    }
    if (proxy_ && proxy_->credentials) {
        into.emplace_back(view, "authenticate", G_CALLBACK(on_authenticate), this);
    }
}

GtkWebView::~GtkWebView() {
    // Nothing may call back into the view from here on, not even from
    // inside the teardown below.
    weak_factory_.invalidate_weak_ptrs();
    g_cancellable_cancel(cancellable_.get());
    popups_.close_all();
    confirms_.close_all();
    signals_.clear();
    worker_notifications_.reset();
    for (const auto& notification : notifications_) {
        g_signal_handlers_disconnect_by_data(notification.get(), this);
    }
    notifications_.clear();
    // While the network process still runs, so the cancel reaches it.
    downloads_.reset();
    if (content_) {
        webkit_user_content_manager_unregister_script_message_handler_in_world(
            content_.get(), kIpcHandlerName, kChannelWorld);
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
    profile_.context.reset();
    profile_.data_manager.reset();
}

std::optional<bool> GtkWebView::ask_navigation(const std::string& uri) {
    navigation_asked_ = true;
    navigation_allowed_ = true;
    const bool gesture = take_gesture(uri);
    const auto callbacks = callbacks_;
    if (!callbacks->allow_navigation) {
        return true;
    }
    const auto weak_self = weak_factory_.get_weak_ptr();
    const bool allowed = callbacks->allow_navigation(uri, gesture);
    if (!weak_self) {
        return std::nullopt;
    }
    navigation_allowed_ = allowed;
    return allowed;
}

bool GtkWebView::take_gesture(const std::string& uri) {
    auto found = std::find(gesture_uris_.rbegin(), gesture_uris_.rend(), uri);
    if (found == gesture_uris_.rend()) {
        return false;
    }
    gesture_uris_.erase(std::next(found).base());
    return true;
}

void GtkWebView::note_navigation_action(WebKitNavigationAction* action) {
    // Frames navigate too; a handful of recent gestures covers the one the
    // main frame is about to answer.
    constexpr size_t kRemembered = 8;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) {
        return;
    }
    // The latest action towards an address decides for it.
    std::erase(gesture_uris_, std::string(uri));
    if (webkit_navigation_action_is_user_gesture(action)) {
        gesture_uris_.emplace_back(uri);
        if (gesture_uris_.size() > kRemembered) {
            gesture_uris_.pop_front();
        }
    }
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
    if (self->flood_ending_) {
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_object(value) && !jsc_value_is_array(value) &&
        self->take_channel_object(value)) {
        return;
    }
    std::optional<double> units;
    if (jsc_value_is_string(value)) {
        units = utf16_length(value);
    }
    if (self->floods(message_weight(value, units))) {
        // Not from inside WebKit's own delivery of the process's message.
        self->flood_ending_ = true;
        call_when_idle(self->weak_factory_.get_weak_ptr(), &GtkWebView::end_flooding_process,
                       G_PRIORITY_HIGH);
        return;
    }
    auto text = message_text(value, units);
    if (auto* why = std::get_if<MessageRefusal>(&text)) {
        self->refuse_message(*why);
        return;
    }
    const auto callbacks = self->callbacks_;
    if (callbacks->message) {
        callbacks->message(std::get<std::string>(text));
    }
}

bool GtkWebView::floods(size_t weight) {
    constexpr double kFull = kPageMessageFloodAllowanceSeconds;
    const int64_t now = g_get_monotonic_time();
    if (flood_refilled_us_ < 0 || now < flood_refilled_us_) {
        flood_messages_left_ = kFull * kPageMessageFloodCount;
        flood_bytes_left_ = kFull * kPageMessageFloodBytes;
    } else {
        const double seconds = static_cast<double>(now - flood_refilled_us_) / G_USEC_PER_SEC;
        flood_messages_left_ = std::min(kFull * kPageMessageFloodCount,
                                        flood_messages_left_ + seconds * kPageMessageFloodCount);
        flood_bytes_left_ = std::min(kFull * kPageMessageFloodBytes,
                                     flood_bytes_left_ + seconds * kPageMessageFloodBytes);
    }
    flood_refilled_us_ = now;
    flood_messages_left_ -= 1;
    flood_bytes_left_ -= static_cast<double>(weight);
    if (flood_messages_left_ >= 0 && flood_bytes_left_ >= 0) {
        return false;
    }
    if (!flood_logged_) {
        flood_logged_ = true;
        log::warning(log::kPlatform, "A page in the view for ", data_dir_,
                     " got past its channel's bound of ", kPageMessageFloodCount, " messages or ",
                     kPageMessageFloodBytes,
                     " bytes a second; its web process is ended each time it does");
    }
    // A page loaded again starts afresh.
    flood_refilled_us_ = -1;
    return true;
}

bool GtkWebView::take_channel_object(JSCValue* value) {
    const std::optional<std::string> tag = string_property(value, "lumaretChannel");
    if (tag == "dropped") {
        take_channel_notice(value);
        return true;
    }
    if (tag == "key") {
        take_key_press(value);
        return true;
    }
    return false;
}

void GtkWebView::take_key_press(JSCValue* value) {
    std::optional<std::string> key = string_property(value, "key");
    if (!key || key->empty() || key->size() > kMaxKeyNameBytes) {
        return;
    }
    KeyChord chord{std::move(*key), boolean_property(value, "ctrl"),
                   boolean_property(value, "shift"), boolean_property(value, "alt")};
    const auto callbacks = callbacks_;
    if (callbacks->key_pressed) {
        callbacks->key_pressed(chord);
    }
}

void GtkWebView::take_channel_notice(JSCValue* value) {
    auto number = [value](const char* name) {
        JSCValue* field = jsc_value_object_get_property(value, name);
        double n = 0;
        if (field != nullptr && jsc_value_is_number(field)) {
            n = jsc_value_to_double(field);
        }
        if (field != nullptr) {
            g_object_unref(field);
        }
        return n;
    };
    if (number("long") > 0) {
        refuse_message(MessageRefusal::TooLong);
    }
    if (number("other") > 0) {
        refuse_message(MessageRefusal::NotText);
    }
    if (number("flood") > 0 && !channel_flood_logged_) {
        channel_flood_logged_ = true;
        log::warning(log::kPlatform, "A page in the view for ", data_dir_, " sent more than ",
                     kPageMessageFloodCount, " messages or ", kPageMessageFloodBytes,
                     " bytes within a second; the rest of each such second is dropped");
    }
}

void GtkWebView::end_flooding_process() {
    flood_ending_ = false;
    // Whatever the page queued goes with its process; the view reports the
    // end as any other, and the program brings the page back.
    webkit_web_view_terminate_web_process(view_.get());
}

void GtkWebView::refuse_message(MessageRefusal why) {
    bool& logged = why == MessageRefusal::TooLong ? long_message_logged_ : object_message_logged_;
    if (!logged) {
        logged = true;
        log::warning(log::kPlatform, "A page in the view for ", data_dir_,
                     why == MessageRefusal::TooLong
                         ? " sent a message longer than " + std::to_string(kMaxPageMessageBytes) +
                               " bytes; such messages are dropped"
                         : std::string(" sent an object as a message; only text is taken"));
    }
}

void GtkWebView::on_title(GObject* view, GParamSpec*, gpointer data) {
    const auto callbacks = static_cast<GtkWebView*>(data)->callbacks_;
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    if (title != nullptr && callbacks->title_changed) {
        callbacks->title_changed(title);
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
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
        self->apply_pending_spell();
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
        // A view destroyed meanwhile shows nothing either.
        const bool allowed = self->ask_navigation(uri != nullptr ? uri : "").value_or(false);
        return allowed ? FALSE : TRUE;
    }
    // Allowed: WebKit's error page. Refused: keep the page that is shown.
    return self->navigation_allowed_ ? FALSE : TRUE;
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        self->note_navigation_action(action);
        // Refused before anything starts; nothing of the view is touched
        // after the program was asked.
        if (self->program_page_only_ && !self->program_navigation(action)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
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
    if (!self->ask_navigation(uri != nullptr ? uri : "").value_or(false)) {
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
    const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    const auto callbacks = self->callbacks_;
    const auto weak_self = self->weak_factory_.get_weak_ptr();
    const bool allowed = !callbacks->allow_new_window || callbacks->allow_new_window(uri, gesture);
    if (!allowed || !weak_self) {
        return nullptr;
    }
    return self->popups_.open(opener, gtk_widget_get_toplevel(self->widget()),
                              [self](WebKitWebView* popup, std::vector<SignalConnection>& into) {
                                  self->connect_common(popup, into);
                              });
}

// The origin of `uri` ("scheme://host[:port]"), compared with the granted
// ones as WebKit writes origins.
std::string origin_of(const char* uri) {
    if (uri == nullptr) {
        return "";
    }
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
    if (origin == nullptr) {
        return "";
    }
    gchar* text = webkit_security_origin_to_string(origin);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    webkit_security_origin_unref(origin);
    return out;
}

bool GtkWebView::notification_origin(const char* uri) const {
    const std::string origin = origin_of(uri);
    return !origin.empty() && std::find(notification_origins_.begin(), notification_origins_.end(),
                                        origin) != notification_origins_.end();
}

void GtkWebView::on_initialize_notifications(WebKitWebContext* context, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    GList* allowed = nullptr;
    for (const std::string& origin : self->notification_origins_) {
        if (WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(origin.c_str())) {
            allowed = g_list_prepend(allowed, o);
        }
    }
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

gboolean GtkWebView::on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                                          gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    auto text = [](const gchar* value) { return std::string(value != nullptr ? value : ""); };
    PageNotification shown{origin_of(webkit_web_view_get_uri(view)),
                           text(webkit_notification_get_title(notification)),
                           text(webkit_notification_get_body(notification)),
                           text(webkit_notification_get_tag(notification))};
    // Kept for a click until the page or the engine closes it.
    constexpr size_t kKept = 16;
    g_signal_connect(notification, "closed", G_CALLBACK(on_notification_closed), self);
    self->notifications_.push_back(GObjectPtr<WebKitNotification>::ref(notification));
    while (self->notifications_.size() > kKept) {
        g_signal_handlers_disconnect_by_data(self->notifications_.front().get(), self);
        self->notifications_.pop_front();
    }
    const auto callbacks = self->callbacks_;
    callbacks->notification(shown);
    return TRUE;  // the program shows it, or nothing does
}

void GtkWebView::on_notification_closed(WebKitNotification* notification, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    g_signal_handlers_disconnect_by_data(notification, self);
    std::erase_if(self->notifications_,
                  [notification](const auto& kept) { return kept.get() == notification; });
}

void GtkWebView::notification_clicked() {
    if (notifications_.empty()) {
        return;
    }
    // The page's handler may close it, or raise another, from inside.
    auto newest = notifications_.back();
    webkit_notification_clicked(newest.get());
}

gboolean GtkWebView::on_permission(WebKitWebView* view, WebKitPermissionRequest* request,
                                   gpointer data) {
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
        // The chat service's own pages only; any other is refused.
        auto* self = static_cast<GtkWebView*>(data);
        if (self->notification_origin(webkit_web_view_get_uri(view))) {
            webkit_permission_request_allow(request);
        } else {
            webkit_permission_request_deny(request);
        }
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
    if (host == nullptr || !workspaces::is_proxy_host(*self->proxy_, host)) {
        return FALSE;
    }
    if (webkit_authentication_request_is_retry(request)) {
        // The proxy refused these credentials; sending them again would only
        // repeat the refusal.
        log::warning(log::kPlatform, "The proxy ", host, " refused the workspace's credentials");
        self->proxy_refused_ = true;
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

gboolean GtkWebView::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        return FALSE;  // alerts, prompts and leave-page questions keep WebKit's own
    }
    auto* self = static_cast<GtkWebView*>(data);
    const char* message = webkit_script_dialog_get_message(dialog);
    const auto callbacks = self->callbacks_;
    const auto weak_self = self->weak_factory_.get_weak_ptr();
    const ConfirmButtons buttons = callbacks->confirm_buttons(message != nullptr ? message : "");
    if (!weak_self) {
        return TRUE;  // the view is gone: the page gets WebKit's refusal
    }
    self->confirms_.ask(dialog, gtk_widget_get_toplevel(self->widget()), buttons);
    return TRUE;
}

// Ctrl alone, or with Shift: "+" takes Shift on many layouts.
bool zoom_modifiers(guint state, bool shift_allowed) {
    const guint mods = state & gtk_accelerator_get_default_mod_mask();
    return mods == GDK_CONTROL_MASK ||
           (shift_allowed && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
}

std::optional<ZoomGesture::Kind> zoom_key(const GdkEventKey& event) {
    if (!zoom_modifiers(event.state, true)) {
        return std::nullopt;
    }
    switch (event.keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            return ZoomGesture::Kind::In;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            return ZoomGesture::Kind::Out;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            return ZoomGesture::Kind::Reset;
        default:
            return std::nullopt;
    }
}

gboolean GtkWebView::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    const auto kind = zoom_key(*event);
    if (!kind) {
        return FALSE;
    }
    static_cast<GtkWebView*>(data)->report_zoom(ZoomGesture{*kind, 0});
    return TRUE;  // the page never sees it, as in a browser
}

gboolean GtkWebView::on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    if (!zoom_modifiers(event->state, false)) {
        return FALSE;
    }
    double dy = 0;
    switch (event->direction) {
        case GDK_SCROLL_UP:
            dy = -1;
            break;
        case GDK_SCROLL_DOWN:
            dy = 1;
            break;
        case GDK_SCROLL_SMOOTH:
            // Sideways with Ctrl is the page's; the end of a touchpad
            // scroll (no movement) is nobody's.
            if (event->delta_y == 0) {
                return event->delta_x != 0 ? FALSE : TRUE;
            }
            dy = event->delta_y;
            break;
        default:
            return FALSE;
    }
    static_cast<GtkWebView*>(data)->report_zoom(ZoomGesture{ZoomGesture::Kind::Wheel, dy});
    return TRUE;
}

void GtkWebView::report_zoom(const ZoomGesture& gesture) {
    const auto callbacks = callbacks_;
    callbacks->zoom_gesture(gesture);
}

bool GtkWebView::program_navigation(WebKitNavigationAction* action) {
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string address = uri != nullptr ? uri : "";
    // A reload or a step back would load the page's address without the
    // program's HTML (a blank page): nothing brings it back.
    if (kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
        kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED) {
        return false;
    }
    if (program_load_ && *program_load_ == address) {
        program_load_.reset();
        return true;
    }
    // The page's own: it may only open the address outside.
    const auto callbacks = callbacks_;
    if (callbacks->allow_navigation) {
        (void)callbacks->allow_navigation(address, take_gesture(address));
    }
    return false;
}

gboolean GtkWebView::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult* hit, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const auto callbacks = self->callbacks_;
    auto open = [callbacks](const std::string& uri) {
        if (callbacks->open_in_browser) {
            callbacks->open_in_browser(uri);
        }
    };
    return self->menus_.apply(menu, hit, callbacks->context_menu, open) ? TRUE : FALSE;
}

void GtkWebView::connect_page_reports(WebKitWebView* view) {
    signals_.emplace_back(view, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    signals_.emplace_back(view, "load-failed", G_CALLBACK(on_load_failure), this);
    signals_.emplace_back(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failure), this);
    signals_.emplace_back(view, "load-changed", G_CALLBACK(on_load_report), this);
    signals_.emplace_back(view, "decide-policy", G_CALLBACK(on_response_report), this);
}

void GtkWebView::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
    WebProcessEnd end = WebProcessEnd::Crashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
        end = WebProcessEnd::MemoryLimit;
    } else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        end = WebProcessEnd::Terminated;
    }
    const auto callbacks = static_cast<GtkWebView*>(data)->callbacks_;
    if (callbacks->process_ended) {
        callbacks->process_ended(end);
    } else {
        log::warning(log::kPlatform, "A view's web process ended unexpectedly");
    }
}

bool GtkWebView::load_allowed(const char* uri) {
    // Failures before any response (no server, no proxy, a certificate)
    // were never put to the navigation policy.
    if (!navigation_asked_) {
        return ask_navigation(uri != nullptr ? uri : "").value_or(false);
    }
    return navigation_allowed_;
}

gboolean GtkWebView::on_load_failure(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                     gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (!self->callbacks_->load_failed || error == nullptr) {
        return FALSE;  // the engine's own error page
    }
    std::optional<LoadFailureKind> kind;
    // Refused proxy credentials end the load as a cancelled one.
    if (self->proxy_refused_ &&
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        kind = LoadFailureKind::ProxyRefused;
    } else {
        kind = classify_load_error(error->domain, error->code, self->via_proxy_);
    }
    if (!kind) {
        return FALSE;
    }
    const auto callbacks = self->callbacks_;
    if (!self->load_allowed(uri)) {
        return TRUE;
    }
    callbacks->load_failed(LoadFailure{*kind, uri != nullptr ? uri : "",
                                       error->message != nullptr ? error->message : "", 0});
    return TRUE;  // the program shows its own page
}

gboolean GtkWebView::on_tls_failure(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                    GTlsCertificateFlags errors, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // The certificate is never accepted: without a report the engine shows
    // its error page, and either way the load has failed.
    if (!self->callbacks_->load_failed) {
        return FALSE;
    }
    const auto callbacks = self->callbacks_;
    if (!self->load_allowed(uri)) {
        return TRUE;
    }
    char detail[64];
    g_snprintf(detail, sizeof detail, "untrusted certificate (GTlsCertificateFlags 0x%x)",
               static_cast<unsigned>(errors));
    callbacks->load_failed(
        LoadFailure{LoadFailureKind::Certificate, uri != nullptr ? uri : "", detail, 0});
    return TRUE;
}

void GtkWebView::on_load_report(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->proxy_refused_ = false;
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    const auto callbacks = self->callbacks_;
    if (callbacks->load_committed) {
        callbacks->load_committed(uri != nullptr ? uri : "");
    }
}

// Reached only for a main-frame response the navigation policy allowed. An
// error status (a proxy's 407 to a tunnel included, which the engine would
// otherwise try to download) is refused here, before anything is shown.
gboolean GtkWebView::on_response_report(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !self->callbacks_->load_failed) {
        return FALSE;
    }
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
        return FALSE;
    }
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    const unsigned status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
    if (status < 400) {
        return FALSE;
    }
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    webkit_policy_decision_ignore(decision);
    const auto callbacks = self->callbacks_;
    callbacks->load_failed(LoadFailure{classify_http_status(status), uri != nullptr ? uri : "",
                                       "HTTP " + std::to_string(status), status});
    return TRUE;
}

void GtkWebView::import_cookies(std::vector<ViewCookie> cookies, std::function<void()> done) {
    add_cookies(profile_.data_manager, cancellable_.get(), cookies,
                [weak_self = weak_factory_.get_weak_ptr(), done = std::move(done)] {
                    if (weak_self && done) {
                        done();
                    }
                });
}

void GtkWebView::export_cookies(std::function<void(Result<std::vector<ViewCookie>>)> done) {
    read_cookies(profile_.data_manager, cancellable_.get(),
                 [weak_self = weak_factory_.get_weak_ptr(),
                  done = std::move(done)](Result<std::vector<ViewCookie>> cookies) {
                     if (weak_self && done) {
                         done(std::move(cookies));
                     }
                 });
}

}  // namespace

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
