/*
 * Shows desktop notifications for workspaces and keeps the desktop entry that gives them the
 * program's name. At start-up the entry is written, or left to an installed one, and the shared
 * state is built around the notifier. A message then has its texts cleaned, is checked against
 * recently seen messages, and passes a burst limit kept for each workspace. Messages over the
 * limit are counted rather than shown, and a pass that must be run repeatedly turns the counts
 * into summaries. The tables are used under the state's mutex, while the notifier is called after
 * it is released.
 */
#include "workspaces/notifications.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/product.h"

namespace lumaret::workspaces {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "lumaret-web";

std::string valid_text(const std::string& text) {
    return platform::text::is_valid_utf8(text) ? text : platform::text::make_valid_utf8(text);
}

// Accepts exactly the two letters in either case; a longer tag such as "vi-VN" gets the English
// texts.
bool is_vietnamese_tag(const std::string& language) {
    return language.size() == 2 && (language[0] == 'v' || language[0] == 'V') &&
           (language[1] == 'i' || language[1] == 'I');
}

// With 7 held messages in a workspace named Work, the English title is "[Work] 7 new messages".
std::string summary_title(const ToastLimit& limit) {
    const std::string n = std::to_string(limit.held);
    return "[" + valid_text(limit.name) + "] " +
           (limit.vietnamese ? n + " tin nhắn mới" : n + " new messages");
}

// Under state.mutex. Whether a notification that is no repeat may show now;
// one that may not is held for the summary.
bool take_turn(ToastState& state, const std::string& id, const std::string& name, bool vi,
               platform::Millis now) {
    ToastLimit& limit = state.limits[id];
    // Name and language are refreshed on each message, held ones included, so that a later summary
    // uses the latest of both.
    limit.name = name;
    limit.vietnamese = vi;
    // While summing up, nothing is shown singly, even if the burst has long passed;
    // show_due_summaries alone ends this state.
    if (limit.summarising) {
        ++limit.held;
        return false;
    }
    // A stamp from the future counts as recent, as for repeats.
    while (!limit.shown.empty() && now - limit.shown.front() >= kToastPeriod) {
        limit.shown.pop_front();
    }
    // The stamps left all lie within the last kToastPeriod. The first kToastBurst messages show;
    // the next one starts the summary and is itself the first one held, hence the count of 1.
    if (limit.shown.size() < kToastBurst) {
        limit.shown.push_back(now);
        return true;
    }
    limit.summarising = true;
    limit.period_start = now;
    limit.held = 1;
    log::info(log::kWorkspaces, "Workspace ", id, " raised more than ", kToastBurst,
              " notifications within ", kToastPeriod.count(), " ms; the rest are summed up");
    return false;
}

std::optional<std::string> read_existing(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // For an empty file this marks `text` as failed, not `in`, so the result is an empty string
    // and not nullopt.
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

}  // namespace

// Members are initialised in the order the class declares them, so `available` has to be declared
// ahead of `notifier`, or it would test a pointer already moved away. The wrapped callback ignores
// an empty tag and does nothing when no handler was given, so it can be passed to the notifier in
// either case.
ToastState::ToastState(platform::Clock& clock_, std::unique_ptr<platform::Notifier> notifier_,
                       std::function<void(const std::string& tag)> activated)
    : available(notifier_ != nullptr),
      app_id(kAppId),
      on_activated([activated = std::move(activated)](const std::string& tag) {
          if (!tag.empty() && activated) {
              activated(tag);
          }
      }),
      clock(clock_),
      notifier(std::move(notifier_)) {}

std::string desktop_entry_file_name() {
    return std::string(kAppId) + ".desktop";
}

std::string desktop_exec_value(const std::optional<fs::path>& exe) {
    // A relative path would depend on the reader's working folder, so the bare program name is
    // used and left to be found through the search path.
    if (!exe || !exe->is_absolute()) {
        return kProgramName;
    }
    const std::string& path = exe->native();
    // Entry files are UTF-8 text without control characters.
    bool writable =
        platform::text::is_valid_utf8(path) && std::none_of(path.begin(), path.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        });
    if (!writable) {
        return kProgramName;
    }
    // The argument in double quotes, with ", `, $ and \ escaped and % doubled
    // (a field code otherwise); then the string escape of every backslash,
    // which readers undo before they unquote.
    std::string quoted = "\"";
    // The path /opt/a$b is quoted as "/opt/a\$b", and the second pass makes that "/opt/a\\$b". In
    // /opt/50% the percent sign is doubled here and the second pass leaves it alone.
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        } else if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') {
            value += '\\';
        }
        value += c;
    }
    return value;
}

std::string desktop_entry_text(const std::optional<fs::path>& exe) {
    // Hidden from menus: it exists for the notification server and its
    // settings, not as a second launcher.
    return std::string("[Desktop Entry]\n") +
           "Type=Application\n"
           "Name=" +
           kProductName +
           "\n"
           "Icon=" +
           kAppId +
           "\n"
           "Exec=" +
           desktop_exec_value(exe) +
           "\n"
           "NoDisplay=true\n"
           "X-GNOME-UsesNotifications=true\n";
}

// Keeps the order of the list. The two standard folders stand in when the variable is unset, empty
// or holds nothing but relative entries.
std::vector<fs::path> system_data_dirs(const platform::Machine& machine) {
    std::vector<fs::path> dirs;
    std::stringstream list(machine.env("XDG_DATA_DIRS").value_or(""));
    std::string item;
    while (std::getline(list, item, ':')) {
        // The base directory rules ignore relative entries.
        if (!item.empty() && item.front() == '/') {
            dirs.emplace_back(item);
        }
    }
    if (dirs.empty()) {
        dirs = {"/usr/local/share", "/usr/share"};
    }
    return dirs;
}

// Recognises an entry this program wrote, whatever program path it names. A model entry is split
// around its Exec value: the head ends with "Exec=" (5 characters) and the tail starts with the
// line break after the value. The text must have the same head and tail with one non-empty line
// part between them, so an entry with an added or edited line elsewhere does not count as ours.
bool is_written_desktop_entry(const std::string& text) {
    const std::string model = desktop_entry_text(std::nullopt);
    const std::string exec = "Exec=" + desktop_exec_value(std::nullopt) + "\n";
    const size_t at = model.find(exec);
    const std::string head = model.substr(0, at + 5);
    const std::string tail = model.substr(at + exec.size() - 1);
    // The length is checked first so that head and tail cannot overlap in a short text, which
    // would also make the subtraction below wrap.
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) ||
        !text.ends_with(tail)) {
        return false;
    }
    const std::string_view value(text.data() + head.size(),
                                 text.size() - head.size() - tail.size());
    return !value.empty() && value.find('\n') == std::string_view::npos;
}

Status write_desktop_entry(const platform::Machine& machine) {
    auto data = machine.user_data_dir();
    if (!data) {
        return make_error("No user data folder is known");
    }
    const fs::path folder = *data / "applications";
    // The first installed entry found settles the matter: nothing is written for the user, and a
    // user's entry is removed only if it has the form this program writes.
    for (const fs::path& dir : system_data_dirs(machine)) {
        const fs::path installed = dir / "applications" / desktop_entry_file_name();
        std::error_code exists_ec;
        if (!fs::exists(installed, exists_ec)) {
            continue;
        }
        // The installed entry names the program already; a copy of ours
        // from before the installation would hide it from menus.
        const fs::path own = folder / desktop_entry_file_name();
        auto existing = read_existing(own);
        if (existing && is_written_desktop_entry(*existing)) {
            std::error_code ec;
            // remove also returns false for a file that is already gone, without an error code;
            // that counts as done.
            if (!fs::remove(own, ec) && ec) {
                return make_error("Could not remove " + own.string() + ", which hides " +
                                  installed.string() + ": " + ec.message());
            }
            log::info(log::kWorkspaces, "Removed ", own, ": ", installed, " names the program now");
        }
        return ok_status();
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return make_error("Could not create " + folder.string() + ": " + ec.message());
    }
    const fs::path target = folder / desktop_entry_file_name();
    const std::string text = desktop_entry_text(machine.executable_path());
    // Unchanged entries are left alone, so menus and file watchers are not
    // disturbed at every start.
    if (read_existing(target) == text) {
        return ok_status();
    }
    // A reader of the folder sees the old entry or the new one, never half of one.
    AtomicWriteOptions options;
    options.temp_name = "." + target.filename().string() + ".tmp";
    return write_file_atomically(target, text, 0644, options);
}

// Takes ownership of the notifier, which may be null: the state is then marked unavailable and
// toasts are dropped. The clock is only borrowed and must outlive the returned state.
std::unique_ptr<ToastState> register_toast_identity(
    const platform::Machine& machine, platform::Clock& clock,
    std::unique_ptr<platform::Notifier> notifier,
    std::function<void(const std::string&)> activated) {
    // Servers show notifications without the entry too; it only lends them
    // the program's name, so its failure costs nothing else.
    if (Status written = write_desktop_entry(machine); !written) {
        log::warning(log::kWorkspaces, "Could not write the desktop entry: ", written.error());
    }
    return std::make_unique<ToastState>(clock, std::move(notifier), std::move(activated));
}

// Unread toasts and summaries share this key, so for one workspace the newer of them takes the
// place of the older.
std::string unread_replace_key(const std::string& id) {
    return "unread|" + id;
}

namespace {

void show_one(ToastState& state, const std::string& id, const std::string& name,
              const std::string& title, const std::string& body, const std::string& language,
              bool replacing) {
    if (!state.available || !state.notifier || !state.notifier->available()) {
        return;
    }
    bool vi = is_vietnamese_tag(language);
    std::string t = platform::text::strip_white(valid_text(title));
    if (t.empty()) {
        t = vi ? "Tin nhắn mới" : "New message";
    }
    std::string b = platform::text::strip_white(valid_text(body));
    if (b.empty()) {
        b = vi ? "Bạn có tin nhắn mới" : "You have a new message";
    }

    // Built from the cleaned texts, so messages that differ only in surrounding white space count
    // as repeats. The id keeps equal messages from two workspaces apart.
    const std::string key = id + "|" + t + "|" + b;
    try {
        std::lock_guard lock(state.mutex);
        auto now = state.clock.now();
        auto& order = state.recent_order;
        // Drops expired entries from the front, and further ones until there is room for the entry
        // added below.
        while (!order.empty() &&
               (now - order.front().first >= kToastKeyExpiry || order.size() >= kToastKeysKept)) {
            auto entry = state.recent.find(order.front().second);
            // Not when it was shown again since.
            if (entry != state.recent.end() && entry->second == order.front().first) {
                state.recent.erase(entry);
            }
            order.pop_front();
        }
        auto seen = state.recent.find(key);
        // A stamp from the future counts as recent too.
        if (seen != state.recent.end() && now - seen->second < kToastRepeatWindow) {
            return;
        }
        // Recorded before the burst limit is asked, so a message that ends up held still counts as
        // seen and its repeats do not raise the held count. A repeat returned above leaves the old
        // stamp, so the window runs from the first showing.
        state.recent[key] = now;
        order.emplace_back(now, key);
        if (!take_turn(state, id, name, vi, now)) {
            return;
        }
    } catch (const std::system_error&) {
        // Without the table a repeat may show twice; better than none.
    }

    const std::string summary = "[" + valid_text(name) + "] " + t;
    if (replacing) {
        state.notifier->show_replacing(unread_replace_key(id), id, summary, b, state.on_activated);
    } else {
        state.notifier->show(id, summary, b, state.on_activated);
    }
}

}  // namespace

void show_toast(ToastState& state, const std::string& id, const std::string& name,
                const std::string& title, const std::string& body, const std::string& language) {
    show_one(state, id, name, title, body, language, false);
}

void show_unread_toast(ToastState& state, const std::string& id, const std::string& name,
                       const std::string& title, const std::string& body,
                       const std::string& language) {
    show_one(state, id, name, title, body, language, true);
}

// Sends the summaries whose period is over and returns whether a workspace is still summing up,
// which means another pass is needed. If messages start to be held at time 0, the first summary is
// due at kToastPeriod with the count so far, and the count and period then start afresh. A
// following period with nothing held ends the summing up without a toast.
bool show_due_summaries(ToastState& state) {
    std::vector<std::pair<std::string, std::string>> due;  // tag, title
    bool summarising = false;
    try {
        std::lock_guard lock(state.mutex);
        const auto now = state.clock.now();
        for (auto& [id, limit] : state.limits) {
            if (!limit.summarising) {
                continue;
            }
            if (now - limit.period_start >= kToastPeriod) {
                if (limit.held == 0) {
                    // A quiet period: back to single notifications.
                    limit.summarising = false;
                    // Forgetting the old stamps gives the workspace its full burst again.
                    limit.shown.clear();
                    continue;
                }
                // The title is made now, before the count it contains is reset, and only collected
                // here; it is sent once the lock is released.
                due.emplace_back(id, summary_title(limit));
                limit.held = 0;
                limit.period_start = now;
            }
            summarising = true;
        }
    } catch (const std::system_error&) {
        return false;
    }
    if (state.available && state.notifier && state.notifier->available()) {
        for (const auto& [tag, title] : due) {
            state.notifier->show_replacing(unread_replace_key(tag), tag, title, "",
                                           state.on_activated);
        }
    }
    return summarising;
}

}  // namespace lumaret::workspaces
