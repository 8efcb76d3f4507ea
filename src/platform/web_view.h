#pragma once
// Browser views inside the main window: one per live workspace, plus the
// sidebar. Each view has its own browser data and network settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/main_window.h"
#include "util/result.h"

namespace lumaret::platform {

// Name of the script message handler behind the view's message callback. It
// exists only in the channel scripts' world (WebViewSpec::channel_scripts):
// window.webkit.messageHandlers.lumaretIpc there, and nowhere in the page's.
inline constexpr const char* kIpcHandlerName = "lumaretIpc";

// Longer page messages are dropped where they arrive; nothing the program
// reads comes near it. (WebKit cuts titles to a thousand characters itself.)
inline constexpr size_t kMaxPageMessageBytes = 64 * 1024;

// A page that sends more than this within one second is flooding. The
// program's channel script, in the page's own process, drops the rest of
// that second (and every message past kMaxPageMessageBytes, and what is no
// text), so WebKit, which keeps whatever it carries without any bound, never
// carries it. No chat page comes near it.
inline constexpr size_t kPageMessageFloodCount = 1000;
inline constexpr size_t kPageMessageFloodBytes = 4 * 1024 * 1024;
// The view's own check behind it, for what arrives anyway (a channel script
// in each of many frames the page cannot reach, say): an allowance of this
// many seconds' worth, refilled at the rate above, so late or bunched
// deliveries of what the script let through never use it up. Past it the
// view ends the page's web process, which reports it as ended through the
// engine (WebProcessEnd::Terminated), and the page is brought back as after
// a crash. An object counts as kPageMessageObjectWeight bytes.
inline constexpr size_t kPageMessageFloodAllowanceSeconds = 3;
inline constexpr size_t kPageMessageObjectWeight = 256 * 1024;

// The find bar's texts, in the interface's language. `matches` holds "{n}"
// where the count goes.
struct FindBarTexts {
    std::string placeholder;
    std::string matches;
    std::string one_match;
    std::string no_matches;
    std::string previous;
    std::string next;
    std::string close;
};

enum class ViewLayer {
    Workspace,  // in the workspace area
    Sidebar,    // always above the workspace views
};

struct ProxyCredentials {
    std::string username;
    std::string password;
};

struct ProxySpec {
    enum class Scheme { Http, Socks5 } scheme = Scheme::Http;
    std::string host;  // trimmed
    std::string port;  // trimmed
    // For SOCKS5 they travel in the proxy address itself; for HTTP they
    // answer the proxy's authentication challenge when it comes from `host`.
    std::optional<ProxyCredentials> credentials;
};

// A browser's zoom gesture on a view, caught before the page sees it.
struct ZoomGesture {
    enum class Kind { In, Out, Reset, Wheel } kind = Kind::In;
    // Wheel only: the vertical scroll made with Ctrl held, in wheel notches
    // (a smooth scroll gives fractions of one); negative is up, away from
    // the person.
    double wheel_dy = 0;
};

struct WebViewSpec {
    ViewLayer layer = ViewLayer::Workspace;
    std::filesystem::path data_dir;   // persistent browser data
    std::filesystem::path cache_dir;  // caches, left out of backups
    // Cookies persist in this SQLite file; empty = data_dir/"cookies.sqlite".
    std::filesystem::path cookie_file;
    std::optional<ProxySpec> proxy;  // nullopt = no proxy at all
    // Run at document start in every frame, before page scripts, in order,
    // in the page's own script world.
    std::vector<std::string> user_scripts;
    // Run at document start in every frame, before page scripts, in order, in
    // a script world of the program's own: the only scripts that can reach
    // the message callback. They share each frame's DOM with the page but
    // none of its script objects, so what they read of their own frame
    // (location, origin) is the browser's and not the page's.
    std::vector<std::string> channel_scripts;
    Rect bounds;
    bool visible = true;
    // Created hidden in the background: stricter memory settings.
    bool low_memory = false;
    // The page's zoom from its first load on (1 = 100 %).
    double zoom_level = 1;
    // The page is the program's own: only load_uri and load_html change
    // what the view shows. Reloads and history steps never start; any other
    // navigation the page starts is put to allow_navigation (which may open
    // it outside) and refused whatever the answer. The page has no frames.
    bool program_page_only = false;
    // The spell checker's dictionaries for text fields ("en_US", "vi_VN"),
    // in order; empty: no spell-checking. Set on the view's own context.
    std::vector<std::string> spell_languages;
    // The engine's developer tools (Inspect Element) may be opened.
    bool developer_tools = false;
    // Origins ("scheme://host[:port]") the engine lets show notifications;
    // it refuses every other.
    std::vector<std::string> notification_origins;
    // Where the view's downloads are saved; empty: the user's download
    // folder (the home folder when the desktop names none).
    std::filesystem::path download_dir;
    // A download that receives nothing for this long fails: the engine
    // says nothing when the process writing it goes away.
    std::chrono::milliseconds download_stall_timeout{120'000};
};

// An item of a view's context menu: one of the engine's own, or the
// program's (OpenLinkInBrowser).
enum class MenuAction {
    Separator,
    Copy,
    Cut,
    Paste,
    PasteAsPlainText,
    Delete,
    SelectAll,
    OpenLink,
    OpenLinkInNewWindow,
    DownloadLink,
    CopyLink,
    OpenImageInNewWindow,
    SaveImage,
    CopyImage,
    CopyImageAddress,
    OpenFrameInNewWindow,
    GoBack,
    GoForward,
    Stop,
    Reload,
    SpellingGuess,
    NoGuessesFound,
    IgnoreSpelling,
    LearnSpelling,
    IgnoreGrammar,
    InspectElement,
    Media,  // the engine's audio and video items
    Other,  // input methods, emoji, fonts and whatever else the engine adds
    OpenLinkInBrowser,
};

// What the pointer was on when the menu was asked for.
struct MenuTarget {
    std::string link_uri;  // empty: not on a link
    bool image = false;
    bool editable = false;
};

struct MenuItem {
    MenuAction action = MenuAction::Other;
    // An engine's item: its position in the engine's list. Unset: the
    // program's own item (or a separator).
    std::optional<size_t> stock_index;
    std::string label;  // the program's own items
    std::string uri;    // what OpenLinkInBrowser opens
};

// A notification the engine raised for the view's page.
struct PageNotification {
    std::string origin;  // of the page the view shows ("scheme://host[:port]"), or empty
    std::string title;
    std::string body;
    std::string tag;
};

struct ViewCookie {
    std::string name;
    std::string value;
    std::string domain;  // a leading "." makes a domain cookie
    std::string path = "/";
    std::optional<int64_t> expires_unix;  // nullopt = session cookie
    bool http_only = false;
    bool secure = false;
    std::optional<std::string> same_site;  // "None", "Lax", "Strict"
};

// The two answers of a page's confirm(), as the dialog's buttons read.
struct ConfirmButtons {
    std::string cancel;
    std::string accept;
};

// Why a view's web process ended without the program closing the view.
enum class WebProcessEnd {
    Crashed,
    MemoryLimit,  // over the engine's memory limit
    Terminated,   // ended through the engine's own interface
};

// What kept the main frame's page from loading, in the words the user is
// shown.
enum class LoadFailureKind {
    Offline,           // no network, or the service's host cannot be found or reached
    ProxyUnreachable,  // the workspace's proxy did not answer or could not connect
    ProxyRefused,      // the proxy refused the user name or password
    Certificate,       // the service's certificate is not trusted
    ServerError,       // the server answered with an HTTP error
    Other,
};

struct LoadFailure {
    LoadFailureKind kind = LoadFailureKind::Other;
    std::string uri;
    std::string detail;        // the engine's error text, for the log
    unsigned http_status = 0;  // ServerError and ProxyRefused by status
};

// What became of one download of a view. Each download gets a number of its
// own (per view, from 1) and reports Started once, then any number of
// Progress, then exactly one of Finished, Failed or Cancelled.
struct DownloadReport {
    enum class Kind { Started, Progress, Finished, Failed, Cancelled } kind = Kind::Started;
    uint64_t download = 0;
    // The file's name in the folder, as it will be once complete.
    std::string name;
    // Finished: the complete file; otherwise where it is going.
    std::filesystem::path path;
    uint64_t received = 0;          // bytes so far
    std::optional<uint64_t> total;  // when the server said
    std::string reason;             // Failed: the engine's words
};

struct WebViewCallbacks {
    // Every text of up to kMaxPageMessageBytes a channel script passes to
    // window.webkit.messageHandlers.lumaretIpc.postMessage; anything else is
    // dropped.
    std::function<void(const std::string&)> message;
    // First title and every change.
    std::function<void(const std::string&)> title_changed;
    // A top-level navigation; false cancels it. `user_gesture`: it answers
    // the user's click or key press in the page.
    std::function<bool(const std::string& url, bool user_gesture)> allow_navigation;
    // A pop-up request; false denies it.
    std::function<bool(const std::string& url, bool user_gesture)> allow_new_window;
    // Set: the page's confirm() is asked in a dialog of the program's own,
    // modal and centred on the main window, with the buttons given for its
    // text. Unset: WebKit's dialog inside the view.
    std::function<ConfirmButtons(const std::string& message)> confirm_buttons;
    // The view's web process ended unexpectedly (crashed, killed, over its
    // memory limit, ended by the view for flooding the channel). The view shows nothing until it
    // loads a page again, which starts a fresh process. Not called when the view is destroyed.
    std::function<void(WebProcessEnd)> process_ended;
    // The main frame's page could not be loaded, or its server answered
    // with an HTTP error. Never for a load the program refused or a newer
    // load replaced. An untrusted certificate is never accepted. Without
    // this callback the engine shows its own error page.
    std::function<void(const LoadFailure&)> load_failed;
    // The main frame shows a new document: one from `uri`, or HTML the
    // program gave (about:blank).
    std::function<void(const std::string& uri)> load_committed;
    // Set: Ctrl with plus, "=", minus or 0 (the keypad's too) and Ctrl with
    // the wheel are the program's, caught before the page or the engine
    // scrolls, and reported here whichever frame has the focus. Unset: the
    // page gets them.
    std::function<void(const ZoomGesture&)> zoom_gesture;
    // Set: the context menu holds only what this returns for the engine's
    // items (in their order) and the pointer's target; an empty list shows
    // no menu at all. Unset: the engine's own menu.
    std::function<std::vector<MenuItem>(const std::vector<MenuAction>& stock,
                                        const MenuTarget& target)>
        context_menu;
    // The user chose an OpenLinkInBrowser item.
    std::function<void(const std::string& uri)> open_in_browser;
    // Set: a notification the engine would show for the view's page (its
    // own `Notification` where no script stands in for it, or one the page's
    // service worker shows from inside the worker) comes here, and the
    // engine shows nothing. A worker's comes within about a second, already
    // closed in the page (a click reaches no handler of the worker's).
    std::function<void(const PageNotification&)> notification;
    // Every download started in the view's browser profile (its pop-ups
    // included). Unset: downloads are still saved, and failures logged. Progress
    // comes at most once per whole percent (per MiB when the size is
    // unknown). A download still running when the view is destroyed is
    // cancelled without a report, and leaves no partial file.
    std::function<void(const DownloadReport&)> download;
    // A key the user pressed in a chat page that may be one of the
    // program's shortcuts, as the view's channel script saw it. Only the
    // browser's own key events come here, never one a page script made;
    // texts (`message`) never stand for a key.
    std::function<void(const KeyChord&)> key_pressed;
};

class WebView {
  public:
    virtual ~WebView() = default;
    virtual void set_bounds(const Rect& logical) = 0;
    virtual void set_visible(bool visible) = 0;
    virtual void focus() = 0;
    virtual void run_script(const std::string& script) = 0;
    virtual void load_uri(const std::string& uri) = 0;
    virtual void load_html(const std::string& html) = 0;
    // The whole page's zoom, text and pictures alike (1 = 100 %).
    // Opens the view's find bar over it (or focuses it again), for WebKit's
    // find controller: a field, the matches counted, previous and next; Esc
    // closes it.
    virtual void show_find_bar(const FindBarTexts& texts) = 0;
    // Prints the page, after the desktop's print dialog.
    virtual void print() = 0;
    virtual void set_zoom_level(double level) = 0;
    virtual double zoom_level() const = 0;
    // As WebViewSpec::spell_languages, for the page on screen and later ones.
    virtual void set_spell_languages(const std::vector<std::string>& languages) = 0;
    // Adds the cookies (a failed one is skipped), then calls `done` on the UI
    // thread. `done` is never called after the view is destroyed.
    virtual void import_cookies(std::vector<ViewCookie> cookies, std::function<void()> done) = 0;
    // Exports every cookie of the view's browser data; `done` as above.
    virtual void export_cookies(std::function<void(Result<std::vector<ViewCookie>>)> done) = 0;
    // `released` runs on the UI thread once the view's browser data is let
    // go of: the view is destroyed and the browser processes behind it no
    // longer hold data_dir. It may run inside the view's destructor.
    virtual void when_released(std::function<void()> released) = 0;
    // The user clicked the desktop notification raised for this view: the
    // page hears of a click on the newest notification it raised through
    // the engine that is still open, so its own handlers run.
    virtual void notification_clicked() = 0;
};

class WebViewHost {
  public:
    virtual ~WebViewHost() = default;
    // Destroying the returned view releases its browser processes and their
    // hold on data_dir.
    virtual Result<std::unique_ptr<WebView>> create_view(MainWindow& window,
                                                         const WebViewSpec& spec,
                                                         WebViewCallbacks callbacks) = 0;
};

}  // namespace lumaret::platform
