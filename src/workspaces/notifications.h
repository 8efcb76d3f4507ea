#pragma once
// Desktop notifications for new chat messages: the program's desktop
// identity, the decision for a page's own notification, and the shared
// de-duplication of everything shown.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/notifications.h"
#include "util/result.h"
#include "workspaces/page_message.h"

namespace lumaret::workspaces {

inline constexpr platform::Millis kToastRepeatWindow{3000};
inline constexpr platform::Millis kToastKeyExpiry{30000};
// Past this many keys the oldest go: that many distinct texts within the
// repeat window are summed up anyway.
inline constexpr size_t kToastKeysKept = 1024;
// One workspace shows at most kToastBurst notifications within kToastPeriod;
// past that, one summary ("N new messages") per further kToastPeriod, until
// a whole period passes without a new one.
inline constexpr size_t kToastBurst = 5;
inline constexpr platform::Millis kToastPeriod{10000};

// One workspace's share of the desktop's notifications.
struct ToastLimit {
    std::deque<platform::Millis> shown;  // the latest kToastBurst, oldest first
    bool summarising = false;            // past the burst: only summaries
    platform::Millis period_start{0};    // of the current summary period
    uint32_t held = 0;                   // not shown in that period
    std::string name;                    // the workspace's, for the summary
    bool vietnamese = false;
};

// Created once at start-up and owned by the AppContext.
struct ToastState {
    ToastState(platform::Clock& clock, std::unique_ptr<platform::Notifier> notifier,
               std::function<void(const std::string& tag)> activated);
    ToastState(const ToastState&) = delete;
    ToastState& operator=(const ToastState&) = delete;

    // False when there is no notification backend: nothing is ever shown.
    bool available = false;
    std::string app_id;
    // Runs with a clicked notification's tag (never empty); any thread.
    std::function<void(const std::string& tag)> on_activated;
    platform::Clock& clock;
    std::unique_ptr<platform::Notifier> notifier;

    std::mutex mutex;
    // De-duplication key -> when that text was last shown. Guarded by mutex.
    std::map<std::string, platform::Millis> recent;
    // The same, oldest first (a key shown again is in it twice), so expired
    // keys leave without a walk over all of them: a storm of distinct texts
    // comes at a thousand a second. At most kToastKeysKept. Guarded by mutex.
    std::deque<std::pair<platform::Millis, std::string>> recent_order;
    // Workspace id -> its share. Guarded by mutex.
    std::map<std::string, ToastLimit> limits;
};

// "<app id>.desktop".
std::string desktop_entry_file_name();
// The desktop entry that names the program in notification servers and
// their settings. `exe` is the running executable, when known.
std::string desktop_entry_text(const std::optional<std::filesystem::path>& exe);
// Exec= value for one program path, quoted for the desktop entry format; the
// plain program name when the path cannot be written there.
std::string desktop_exec_value(const std::optional<std::filesystem::path>& exe);
// The system's data folders ($XDG_DATA_DIRS, absolute entries only; else
// /usr/local/share and /usr/share), where an installed program's entry lives.
std::vector<std::filesystem::path> system_data_dirs(const platform::Machine& machine);
// True for an entry of the form desktop_entry_text gives, whatever its Exec.
bool is_written_desktop_entry(const std::string& text);
// Writes <user data dir>/applications/<app id>.desktop when its content
// differs, through a temporary file and a rename. When a system data folder
// has an entry of that name (the program was installed), the user's copy
// would hide it from menus: nothing is written, and an entry this program
// wrote earlier is removed.
Status write_desktop_entry(const platform::Machine& machine);

// Start-up: writes the desktop entry (its failure is not fatal) and builds
// the state. Never fails; without a notifier nothing is ever shown.
std::unique_ptr<ToastState> register_toast_identity(
    const platform::Machine& machine, platform::Clock& clock,
    std::unique_ptr<platform::Notifier> notifier,
    std::function<void(const std::string& tag)> activated);

// Shows one notification unless the same text was shown for the same
// workspace within the repeat window, or the workspace is past its burst
// (then it counts towards the next summary). `language` "vi" (any case)
// gives the Vietnamese defaults for blank texts. Every failure is swallowed.
void show_toast(ToastState& state, const std::string& id, const std::string& name,
                const std::string& title, const std::string& body, const std::string& language);

// The same for a workspace's unread total: it replaces the workspace's
// previous one on the desktop (and its summaries, which sum up the same
// messages) instead of piling up beside it.
void show_unread_toast(ToastState& state, const std::string& id, const std::string& name,
                       const std::string& title, const std::string& body,
                       const std::string& language);

// What the unread totals and summaries of workspace `id` replace each other
// under.
std::string unread_replace_key(const std::string& id);

// Shows the summary of every workspace whose summary period is over and
// that held notifications back in it; a workspace whose period passed
// without any goes back to showing them. True while a workspace is still
// past its burst, so this needs calling again.
bool show_due_summaries(ToastState& state);

}  // namespace lumaret::workspaces
