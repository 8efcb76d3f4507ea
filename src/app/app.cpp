/*
 * Works out the theme and language in effect, turns page callbacks into events, and keeps the
 * configuration and the zoom levels on disk. A change goes through save() or save_zoom(), which
 * set a pending flag in SaveState and share one timer; flush_save() then writes what is flagged.
 * Outcomes become banner texts in the user's language, gathered in app.backup_toast until a state
 * push carries them to the sidebar. apply_load_report() belongs before the first save, because it
 * decides whether the configuration may be written at all.
 */
#include "app/app.h"

#include <algorithm>
#include <utility>

#include "app/state.h"
#include "config/storage.h"
#include "config/zoom_levels.h"
#include "util/ascii.h"
#include "util/log.h"
#include "workspaces/address.h"
#include "workspaces/context_menu.h"
#include "workspaces/shortcuts.h"

namespace lumaret {

// The setting is compared trimmed and in lower case, so " Dark " counts as dark. Any other value
// than the two names, an empty one included, follows the system.
bool effective_dark(const App& app) {
    std::string theme = trim_lower_ascii(app.config.settings.theme);
    if (theme == "dark") {
        return true;
    }
    if (theme == "light") {
        return false;
    }
    return app.system_dark;
}

// A setting other than the two supported languages falls back to system_lang, which is returned
// unchecked. Texts chosen through is_vietnamese() come out in English for whatever is not exactly
// "vi".
std::string effective_language(const App& app) {
    std::string lang = trim_lower_ascii(app.config.settings.language);
    if (lang == "vi" || lang == "en") {
        return lang;
    }
    return app.system_lang;
}

bool is_vietnamese(const App& app) {
    return effective_language(app) == "vi";
}

// The first account with the id wins. The pointer goes into the accounts vector, so adding or
// removing accounts can leave it dangling; look the account up again after such a change.
const config::AccountProfile* find_account(const App& app, const std::string& id) {
    for (const auto& account : app.config.accounts) {
        if (account.id == id) {
            return &account;
        }
    }
    return nullptr;
}

config::AccountProfile* find_account(App& app, const std::string& id) {
    // std::as_const picks the const overload; without it this function would call itself forever.
    // Casting the const away is allowed because the caller's App is not const.
    return const_cast<config::AccountProfile*>(find_account(std::as_const(app), id));
}

std::vector<std::string> spell_languages(const App& app) {
    return workspaces::spell_languages(app.config.settings.spell_check, is_vietnamese(app));
}

// The window must exist before this is called, since it is dereferenced here. Each page callback
// holds its own copy of the proxy and posts an event, so a page's report is handled later by the
// event handler and not in the middle of the page's call.
workspaces::ViewEnv AppContext::view_env() {
    EventProxy poster = proxy;
    workspaces::ViewEnv env{
        services.views,
        *window,
        services.clock,
        services.desktop,
        services.deployment,
        [poster](const std::string& id, const std::string& text) {
            poster.post(events::PageMessage{id, text});
        },
        [poster](const std::string& id, const std::string& title) {
            poster.post(events::PageTitleChanged{id, title});
        },
        bridge_script,
        workspaces::ViewLifecycle{
            [poster](const std::string& id, platform::WebProcessEnd reason) {
                poster.post(events::WebProcessEnded{id, reason});
            },
            [poster](const std::string& id, const platform::LoadFailure& failure) {
                poster.post(events::PageLoadFailed{id, failure});
            },
            [poster](const std::string& id, const std::string& uri) {
                poster.post(events::PageCommitted{id, uri});
            },
        },
        [poster](const std::string& id, const platform::ZoomGesture& gesture) {
            poster.post(events::ZoomRequested{id, gesture});
        },
    };
    env.on_download = [poster](const std::string& id, uint64_t view,
                               const platform::DownloadReport& report) {
        poster.post(events::DownloadChanged{id, view, report});
    };
    // The window's own table of shortcuts, with the setting as it is when
    // the key comes.
    env.on_page_key = [poster, &settings = app.config.settings](const std::string&,
                                                                const platform::KeyChord& key) {
        if (auto shortcut = workspaces::match_shortcut(key, settings.shortcuts_enabled)) {
            poster.post(events::ShortcutPressed{std::move(*shortcut)});
        }
    };
    // The views go before the application record.
    env.vietnamese = [this] { return is_vietnamese(app); };
    // Worked out once for this environment, unlike the language callback above, which looks at the
    // setting each time it is called.
    env.spell_languages = spell_languages(app);
    return env;
}

namespace {

std::string kept_copy_text(bool vietnamese, const std::string& name) {
    return vietnamese ? "Không đọc được tệp cài đặt nên chương trình đã khởi động với cài đặt "
                        "mặc định. Tệp cũ được giữ nguyên vẹn với tên \"" +
                            name + "\" trong thư mục dữ liệu."
                      : "Your settings file could not be read, so the program started with "
                        "default settings. The file was kept, unchanged, as \"" +
                            name + "\" in the data folder.";
}

std::string kept_in_place_text(bool vietnamese, const std::string& reason) {
    return vietnamese ? "Không đọc được tệp cài đặt: " + reason +
                            ". Chương trình khởi động với cài đặt mặc định và để nguyên tệp "
                            "đó; các thay đổi trong lần chạy này sẽ không được lưu."
                      : "Your settings file could not be read: " + reason +
                            ". The program started with default settings and leaves the file "
                            "as it is; changes made in this session will not be saved.";
}

std::string save_failed_text(bool vietnamese, const std::string& reason) {
    return vietnamese ? "Không thể lưu cài đặt: " + reason +
                            ". Các thay đổi vẫn có hiệu lực khi chương trình còn chạy."
                      : "Settings could not be saved: " + reason +
                            ". Your changes stay in effect while the program runs.";
}

// Two names, Shop and Home, are listed as "Shop", "Home" and take the plural English sentence; a
// single name takes the singular one. The Vietnamese sentence is the same for both.
std::string passwords_left_out_text(bool vietnamese, const std::vector<std::string>& names,
                                    const std::string& reason) {
    std::string listed;
    for (const auto& name : names) {
        listed += (listed.empty() ? "\"" : ", \"") + name + "\"";
    }
    const bool one = names.size() == 1;
    if (vietnamese) {
        return std::string("Không thể lưu an toàn mật khẩu proxy của ") + listed + ": " + reason +
               ". Mật khẩu không được ghi vào tệp cài đặt, vẫn được dùng khi chương trình còn "
               "chạy; hãy nhập lại sau khi khởi động lại.";
    }
    return std::string(one ? "The proxy password of " : "The proxy passwords of ") + listed +
           " could not be stored safely: " + reason +
           (one ? ". It is left out of the settings file and stays in use while the program "
                  "runs; enter it again after a restart."
                : ". They are left out of the settings file and stay in use while the program "
                  "runs; enter them again after a restart.");
}

// `kept`: the name of the copy of the file as it was; else `why` it could
// not be made.
std::string duplicate_ids_text(bool vietnamese, const std::vector<config::LeftOutWorkspace>& left,
                               const std::optional<std::string>& kept, const std::string& why) {
    // An entry named Shop whose id was already taken by Home reads "Shop" (the same id as "Home");
    // further entries follow after a comma.
    std::string list;
    for (const config::LeftOutWorkspace& entry : left) {
        list += (list.empty() ? "\"" : ", \"") + entry.name +
                (vietnamese ? "\" (trùng mã với \"" : "\" (the same id as \"") + entry.kept_name +
                "\")";
    }
    if (vietnamese) {
        return "Một số không gian làm việc trong tệp cài đặt trùng mã với một không gian làm việc "
               "đứng trước nên đã bị bỏ qua: " +
               list + ". " +
               (kept ? "Tệp như ban đầu được giữ nguyên vẹn với tên \"" + *kept +
                           "\" trong thư mục dữ liệu."
                     : "Không thể giữ lại bản sao của tệp (" + why +
                           ") nên tệp được để nguyên; các thay đổi trong lần chạy này sẽ không "
                           "được lưu.");
    }
    return "Some workspaces in your settings file have the id of an earlier one and were left "
           "out: " +
           list + ". " +
           (kept ? "The file as it was is kept, unchanged, as \"" + *kept + "\" in the data folder."
                 : "The file could not be kept aside (" + why +
                       "), so it is left as it is; changes made in this session will not be "
                       "saved.");
}

std::string saved_again_text(bool vietnamese) {
    return vietnamese ? "Cài đặt đã được lưu trở lại bình thường." : "Settings are saved again.";
}

}  // namespace

// Messages that arrive before the sidebar took the last one are joined with a space, and the
// banner counts as good only if every part is. A failed save followed by "Settings are saved
// again." therefore still shows as a failure. This stores the banner without sending it; the
// caller pushes the state.
void AppContext::add_banner(std::string message, bool ok) {
    if (app.backup_toast) {
        app.backup_toast->message += " " + message;
        app.backup_toast->ok = app.backup_toast->ok && ok;
        return;
    }
    app.backup_toast = Banner{std::move(message), ok};
}

void AppContext::save() {
    // Nothing is marked pending in a blocked run, so a later flush has no configuration to write
    // either.
    if (saves.blocked) {
        return;
    }
    saves.pending = true;
    schedule_save();
}

// Skips the blocked check on purpose: the zoom levels have their own file, which may be written
// even when the configuration may not.
void AppContext::save_zoom() {
    saves.zoom_pending = true;
    schedule_save();
}

void AppContext::schedule_save() {
    if (saves.timer) {
        return;  // the scheduled write takes this change too
    }
    // The write itself goes through invoke(), so it runs between two events
    // and never inside a handler (a modal dialog runs a nested loop).
    platform::EventLoop& loop = services.loop;
    // The delay counts from the first change: changes at 0, 200 and 400 ms lead to one write at
    // about 500 ms. The timer stays set until flush_save() drops it, so a change made between its
    // firing and the invoked call is still covered. The weak pointer makes that call do nothing if
    // the context is gone by then.
    saves.timer = loop.start_timer(kSaveDelay, [&loop, weak = weak_factory.get_weak_ptr()] {
        loop.invoke([weak] {
            if (weak) {
                weak->flush_save();
            }
        });
    });
}

// Marks the configuration as changed even if it is not, which forces a write. In a blocked run the
// zoom levels can still be written.
void AppContext::save_now() {
    if (!saves.blocked) {
        saves.pending = true;
    }
    flush_save();
}

void AppContext::flush_zoom() {
    if (!saves.zoom_pending) {
        return;
    }
    // The levels are read from the live registry at this moment, so the file gets the latest ones
    // however many changes were waiting.
    Status saved = config::save_zoom_levels(app.data_dir, workspaces::zoom_levels(app.workspaces));
    if (saved) {
        saves.zoom_pending = false;
        if (saves.zoom_failure) {
            saves.zoom_failure.reset();
            log::info(log::kConfig, "The zoom levels are saved again");
        }
        return;
    }
    // Tried again with the next change and at the quit; the views keep
    // their zoom meanwhile.
    if (saves.zoom_failure != saved.error()) {
        log::warning(log::kConfig, "Could not save the zoom levels: ", saved.error());
        saves.zoom_failure = saved.error();
    }
}

// Dropping the timer first lets the next change schedule a new write, also after a failure; the
// failure path starts no timer itself. The zoom levels come before the blocked check because that
// block does not apply to them.
void AppContext::flush_save() {
    saves.timer.reset();
    flush_zoom();
    if (!saves.pending || saves.blocked) {
        return;
    }
    // A save can succeed and still leave passwords out; this receives which ones and why, and the
    // success branch reports them.
    config::PasswordsLeftOut left_out;
    Status saved =
        config::save_config(app.data_dir, app.config, services.protection, nullptr, &left_out);
    if (saved) {
        saves.pending = false;
        bool told = false;
        if (saves.failure) {
            saves.failure.reset();
            log::info(log::kConfig, "The configuration is saved again");
            add_banner(saved_again_text(is_vietnamese(app)), true);
            told = true;
        }
        // The call stands on the left of || so that it runs even when a banner was already added.
        // With the operands swapped, a save that ends a failure would skip the password check.
        told = note_passwords_left_out(left_out) || told;
        if (told) {
            app::push_state(*this);
        }
        return;
    }
    // The same failure again (every change while the disk stays full) was
    // told already.
    if (saves.failure == saved.error()) {
        return;
    }
    log::warning(log::kConfig, "Could not save the configuration: ", saved.error());
    // Remembering the text keeps repeats quiet: the same error on ten saves gives one banner,
    // while a different error gives another. pending stays true, so the change is not lost.
    saves.failure = saved.error();
    add_banner(save_failed_text(is_vietnamese(app), saved.error()), false);
    app::push_state(*this);
}

// Compares with what the user was last told and adds a banner only when the set of accounts
// differs. A new reason for the same accounts stays quiet; going from two accounts to one is told
// again.
bool AppContext::note_passwords_left_out(const config::PasswordsLeftOut& left_out) {
    if (left_out.account_ids.empty()) {
        if (saves.passwords_left_out) {
            // Forgetting the old set means that the same accounts are told again if their
            // passwords are left out later. The recovery itself is only logged, hence the false.
            saves.passwords_left_out.reset();
            log::info(log::kConfig, "Every proxy password is saved again");
        }
        return false;
    }
    // The same ones again (every save while no key can be had) were told.
    if (saves.passwords_left_out && saves.passwords_left_out->account_ids == left_out.account_ids) {
        return false;
    }
    saves.passwords_left_out = left_out;
    std::vector<std::string> names;
    std::string ids;
    for (const auto& id : left_out.account_ids) {
        ids += (ids.empty() ? "" : ", ") + id;
        const auto it = std::find_if(app.config.accounts.begin(), app.config.accounts.end(),
                                     [&](const config::AccountProfile& a) { return a.id == id; });
        // The banner shows names and the log shows ids; an id without an account stands in for its
        // own name.
        names.push_back(it != app.config.accounts.end() ? it->name : id);
    }
    log::warning(log::kConfig, "The proxy password of workspace ", ids,
                 " is left out of the saved configuration: ", left_out.reason);
    add_banner(passwords_left_out_text(is_vietnamese(app), names, left_out.reason), false);
    return true;
}

// Reads the language from app.config, so the loaded configuration must be in place first. The
// banners are only stored here and wait for the next state push.
void AppContext::apply_load_report(const config::LoadReport& report) {
    const bool vietnamese = is_vietnamese(app);
    // With duplicates, one banner covers both the left-out workspaces and what became of the file,
    // so the separate texts about a kept copy or a file left in place are skipped.
    if (!report.duplicate_ids.empty()) {
        add_banner(duplicate_ids_text(vietnamese, report.duplicate_ids, report.kept_copy,
                                      report.keep_in_place.value_or("")),
                   false);
    } else if (report.kept_copy) {
        add_banner(kept_copy_text(vietnamese, *report.kept_copy), false);
    }
    if (report.keep_in_place) {
        // From here on save() and flush_save() leave the configuration alone for the rest of the
        // run. A save error in the same report is passed over, as no write will be tried again.
        saves.blocked = true;
        if (report.duplicate_ids.empty()) {
            add_banner(kept_in_place_text(vietnamese, *report.keep_in_place), false);
        }
    } else if (report.save_error) {
        // Tried again with the next change, and at the quit.
        saves.pending = true;
        // Recorded as already told: the next save stays quiet if it fails the same way, and
        // announces the recovery if it works.
        saves.failure = *report.save_error;
        add_banner(save_failed_text(vietnamese, *report.save_error), false);
    }
    if (report.passwords_left_out) {
        (void)note_passwords_left_out(*report.passwords_left_out);
    }
}

}  // namespace lumaret
