#include "app/actions.h"

#include <iterator>
#include <string>
#include <utility>

#include "app/backups.h"
#include "app/commands.h"
#include "app/dispatch.h"
#include "app/restores.h"
#include "app/state.h"
#include "app/window_ops.h"
#include "util/log.h"

namespace lumaret::app {
namespace {

using sidebar::ArgType;
using sidebar::CommandArgs;

void run_in_sidebar(AppContext& ctx, const char* script) {
    if (ctx.sidebar) {
        ctx.sidebar->run_script(script);
    }
}

platform::FindBarTexts find_bar_texts(bool vi) {
    if (vi) {
        return {"Tìm trong trang", "{n} kết quả", "1 kết quả", "Không tìm thấy",
                "Kết quả trước",   "Kết quả sau", "Đóng"};
    }
    return {"Find in page",   "{n} matches", "1 match", "No matches",
            "Previous match", "Next match",  "Close"};
}

// The view on screen: the active workspace's.
platform::WebView* active_view(AppContext& ctx) {
    const auto& active = ctx.app.config.active_account_id;
    if (!active) {
        return nullptr;
    }
    auto it = ctx.app.workspaces.find(*active);
    return it == ctx.app.workspaces.end() ? nullptr : it->second.view.get();
}

// A handler whose effects always apply.
template <void (*F)(AppContext&)>
bool always(AppContext& ctx, const CommandArgs&) {
    F(ctx);
    return true;
}

constexpr uint8_t kSaveLayoutPush = kSavesConfig | kNeedsLayout | kPushesState;

// The sidebar's commands lead, in the protocol's order: their index is the
// reader's row.
const ActionRow kActionRows[] = {
    {ActionId::Ready, {"ready", {}}, always<cmd_ready>, kPushesState, true},
    {ActionId::Switch,
     {"switch", {{"id", ArgType::Text}}},
     [](AppContext& c, const CommandArgs& a) {
         cmd_switch(c, a.text("id"));
         return true;
     },
     0,
     true},
    {ActionId::SwitchIndex,
     {"switch_index", {{"index", ArgType::Index}}},
     [](AppContext& c, const CommandArgs& a) {
         cmd_switch_index(c, a.index("index"));
         return true;
     },
     0,
     true,
     "switch_index"},
    {ActionId::ReorderAccounts,
     {"reorder_accounts", {{"ids", ArgType::TextList}}},
     [](AppContext& c, const CommandArgs& a) { return cmd_reorder_accounts(c, a.texts("ids")); },
     kSavesConfig | kPushesState,
     true},
    {ActionId::ToggleCollapse,
     {"toggle_collapse", {}},
     always<cmd_toggle_collapse>,
     kSaveLayoutPush,
     true,
     "toggle_sidebar"},
    {ActionId::SleepAccount,
     {"sleep_account", {{"id", ArgType::Text}}},
     [](AppContext& c, const CommandArgs& a) { return cmd_sleep_account(c, a.text("id")); },
     kPushesState,
     true},
    {ActionId::ReloadAccount,
     {"reload_account", {{"id", ArgType::Text}}},
     [](AppContext& c, const CommandArgs& a) {
         cmd_reload_account(c, a.text("id"));
         return true;
     },
     0,
     true},
    {ActionId::SleepBackground,
     {"sleep_background", {}},
     [](AppContext& c, const CommandArgs&) { return cmd_sleep_background(c); },
     kPushesState,
     true,
     "sleep_background"},
    // Lays out between hiding the views and focusing the page, by hand.
    {ActionId::SetModal,
     {"set_modal", {{"open", ArgType::Boolean}}},
     [](AppContext& c, const CommandArgs& a) {
         cmd_set_modal(c, a.boolean("open"));
         return true;
     },
     0,
     true},
    // Saves and pushes part-way, and only on some paths.
    {ActionId::SaveAccount,
     {"save_account",
      {{"id", ArgType::TextOrNull, false},
       {"name", ArgType::Text},
       {"color", ArgType::Text},
       {"auto_wake", ArgType::Boolean},
       {"backup_dir", ArgType::TextOrNull, false},
       {"proxy", ArgType::Proxy}}},
     [](AppContext& c, const CommandArgs& a) {
         cmd_save_account(c, SaveAccountRequest{a.text_or_null("id"), a.text("name"),
                                                a.text("color"), a.boolean("auto_wake"),
                                                a.text_or_null("backup_dir"), a.proxy("proxy")});
         return true;
     },
     0,
     true},
    {ActionId::DeleteAccount,
     {"delete_account", {{"id", ArgType::Text}, {"delete_data", ArgType::Boolean}}},
     [](AppContext& c, const CommandArgs& a) {
         cmd_delete_account(c, a.text("id"), a.boolean("delete_data"));
         return true;
     },
     0,
     true},
    // Saves before it applies the new settings to the views.
    {ActionId::SaveSettings,
     {"save_settings", {{"settings", ArgType::Settings}}},
     [](AppContext& c, const CommandArgs& a) {
         cmd_save_settings(c, a.settings("settings"));
         return true;
     },
     0,
     true},
    {ActionId::OpenDataDir,
     {"open_data_dir", {}},
     [](AppContext& c, const CommandArgs&) { return cmd_open_data_dir(c); },
     kPushesState,
     true},
    {ActionId::PickDefaultBackupDir,
     {"pick_default_backup_dir", {}},
     always<cmd_pick_default_backup_dir>,
     0,
     true},
    {ActionId::PickAccountBackupDir,
     {"pick_account_backup_dir", {}},
     always<cmd_pick_account_backup_dir>,
     0,
     true},
    {ActionId::BackupAccount,
     {"backup_account", {{"id", ArgType::Text}}},
     [](AppContext& c, const CommandArgs& a) {
         cmd_backup_account(c, a.text("id"));
         return true;
     },
     kLongWork,
     true},
    {ActionId::BackupAll, {"backup_all", {}}, always<cmd_backup_all>, kLongWork, true},
    {ActionId::RestoreAccount,
     {"restore_account", {{"id", ArgType::Text}, {"choose_file", ArgType::Boolean}}},
     [](AppContext& c, const CommandArgs& a) {
         cmd_restore_account(c, a.text("id"), a.boolean("choose_file"));
         return true;
     },
     kLongWork,
     true},
    {ActionId::ImportBackupZip,
     {"import_backup_zip", {}},
     always<cmd_import_backup_zip>,
     kLongWork,
     true},
    {ActionId::KeepAliveNow,
     {"keep_alive_now", {}},
     always<cmd_keep_alive_now>,
     kPushesState,
     true},
    {ActionId::CheckUpdate,
     {"check_update", {{"manual", ArgType::Boolean}}},
     [](AppContext& c, const CommandArgs& a) { return cmd_check_update(c, a.boolean("manual")); },
     kPushesState,
     true},
    {ActionId::InstallUpdate,
     {"install_update", {}},
     [](AppContext& c, const CommandArgs&) { return cmd_install_update(c); },
     kPushesState,
     true},

    {ActionId::Find,
     {"find", {}},
     [](AppContext& c, const CommandArgs&) {
         if (auto* view = active_view(c)) {
             view->show_find_bar(find_bar_texts(is_vietnamese(c.app)));
         }
         return true;
     },
     0,
     false,
     "find"},
    {ActionId::Print,
     {"print", {}},
     [](AppContext& c, const CommandArgs&) {
         if (auto* view = active_view(c)) {
             view->print();
         }
         return true;
     },
     0,
     false,
     "print"},
    {ActionId::OpenAddModal,
     {"open_add_modal", {}},
     [](AppContext& c, const CommandArgs&) {
         run_in_sidebar(c, "window.__openAddModal && window.__openAddModal();");
         return true;
     },
     0,
     false,
     "open_add_modal"},
    {ActionId::OpenHelp,
     {"open_help", {}},
     [](AppContext& c, const CommandArgs&) {
         run_in_sidebar(c, "window.__openHelpModal && window.__openHelpModal();");
         return true;
     },
     0,
     false,
     "open_help"},
    {ActionId::ShowWindow,
     {"show_window", {}},
     [](AppContext& c, const CommandArgs&) {
         app::show_main_window(*c.window);
         return true;
     },
     0,
     false,
     {},
     TrayItem{"tray_show", "Open Lumaret Web", "Mở Lumaret Web"}},
    {ActionId::BackupToCloud,
     {"backup_to_cloud", {}},
     always<tray_backup>,
     kLongWork,
     false,
     {},
     TrayItem{"tray_backup", "Back up all to Cloud", "Sao lưu tất cả lên Cloud"}},
    // As the sidebar's keep-alive, without its banner.
    {ActionId::RefreshBackground,
     {"refresh_background", {}},
     [](AppContext& c, const CommandArgs&) { return refresh_background(c).changed; },
     kPushesState,
     false,
     {},
     TrayItem{"tray_keep_alive", "Refresh background tabs", "Làm mới phiên nền"}},
    // The quit sequence writes at once; the window's placement goes with it.
    {ActionId::Quit,
     {"quit", {}},
     [](AppContext& c, const CommandArgs&) {
         app::remember_bounds(c.app, *c.window);
         quit_app(c);
         return true;
     },
     0,
     false,
     {},
     TrayItem{"tray_quit", "Quit Lumaret Web", "Thoát hoàn toàn", true}},
};

size_t sidebar_row_count() {
    static const size_t count = [] {
        size_t n = 0;
        while (n < std::size(kActionRows) && kActionRows[n].sidebar) {
            ++n;
        }
        return n;
    }();
    return count;
}

const std::vector<sidebar::CommandSpec>& command_specs() {
    static const std::vector<sidebar::CommandSpec> specs = [] {
        std::vector<sidebar::CommandSpec> out;
        for (const auto& row : command_rows()) {
            out.push_back(row.spec);
        }
        return out;
    }();
    return specs;
}

// Every argument the row declares, in its order: the given one, or the
// type's default.
CommandArgs complete_args(const ActionRow& row, const CommandArgs& given) {
    std::vector<std::pair<std::string, sidebar::ArgValue>> values;
    values.reserve(row.spec.args.size());
    for (const auto& arg : row.spec.args) {
        sidebar::ArgValue value = sidebar::default_arg(arg.type);
        for (const auto& [name, v] : given.values()) {
            if (name == arg.name) {
                value = v;
                break;
            }
        }
        values.emplace_back(std::string(arg.name), std::move(value));
    }
    return CommandArgs(std::move(values));
}

}  // namespace

std::span<const ActionRow> action_rows() {
    return kActionRows;
}

const ActionRow& action_row(ActionId id) {
    for (const auto& row : kActionRows) {
        if (row.id == id) {
            return row;
        }
    }
    // Every ActionId has its row; the table test holds it to that.
    return kActionRows[std::size(kActionRows) - 1];
}

void run_action(AppContext& ctx, const ActionRow& row, const CommandArgs& args) {
    if (!row.handler(ctx, complete_args(row, args))) {
        return;
    }
    if ((row.effects & kSavesConfig) != 0) {
        ctx.save();
    }
    if ((row.effects & kNeedsLayout) != 0 && ctx.window) {
        app::layout(ctx.app, *ctx.window, ctx.sidebar.get());
    }
    if ((row.effects & kPushesState) != 0) {
        push_state(ctx);
    }
}

void run_action(AppContext& ctx, ActionId id, const CommandArgs& args) {
    run_action(ctx, action_row(id), args);
}

std::span<const ActionRow> command_rows() {
    return std::span<const ActionRow>(kActionRows, sidebar_row_count());
}

Result<sidebar::Command> parse_sidebar_command(std::string_view text) {
    return sidebar::parse_command(text, command_specs());
}

void handle_sidebar_command(AppContext& ctx, const sidebar::Command& command) {
    if (command.row < sidebar_row_count()) {
        run_action(ctx, kActionRows[command.row], command.args);
    }
}

std::optional<Invocation> shortcut_action(const workspaces::ShortcutMsg& shortcut) {
    for (const auto& row : kActionRows) {
        if (row.shortcut.empty() || row.shortcut != shortcut.action) {
            continue;
        }
        std::vector<std::pair<std::string, sidebar::ArgValue>> values;
        for (const auto& arg : row.spec.args) {
            if (arg.type != ArgType::Index) {
                continue;
            }
            // A switch needs the workspace it switches to.
            if (!shortcut.index) {
                return std::nullopt;
            }
            values.emplace_back(std::string(arg.name), *shortcut.index);
        }
        return Invocation{row.id, CommandArgs(std::move(values))};
    }
    return std::nullopt;
}

const ActionRow* tray_action(std::string_view item_id) {
    for (const auto& row : kActionRows) {
        if (row.tray && row.tray->id == item_id) {
            return &row;
        }
    }
    return nullptr;
}

std::vector<platform::TrayMenuItem> tray_menu_items(bool vietnamese) {
    std::vector<platform::TrayMenuItem> items;
    for (const auto& row : kActionRows) {
        if (!row.tray) {
            continue;
        }
        if (row.tray->separator_before) {
            items.push_back({"", ""});
        }
        items.push_back({std::string(row.tray->id),
                         std::string(vietnamese ? row.tray->vietnamese : row.tray->english)});
    }
    return items;
}

}  // namespace lumaret::app
