/*
 * Turns every user action, whether it arrives from the sidebar page, a shortcut or the tray, into
 * one row of a constant table and runs it along a single path. Each entry point only finds a row
 * and, where needed, gathers arguments. run_action then completes the arguments, calls the row's
 * handler and, if that returns true, applies the row's effects in the order save, layout, push.
 * The table is indexed by ActionId's value, and its leading sidebar rows are also the list the
 * command parser reads, so a row's position is part of its meaning.
 */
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
#include "sidebar/page_calls.h"
#include "util/log.h"

namespace lumaret::app {
namespace {

using sidebar::ArgType;
using sidebar::CommandArgs;

// Without a sidebar the script is dropped, not kept for later, so the open_add_modal and open_help
// shortcuts then do nothing.
void run_in_sidebar(AppContext& ctx, const std::string& script) {
    if (ctx.sidebar) {
        ctx.sidebar->run_script(script);
    }
}

// Both lists are filled by position and must follow the same field order. "{n}" is passed on as it
// stands, since no number is known here; a single match has its own text because English needs
// another word form for it.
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
    // Null has three causes: no active id, an id with no entry among the workspaces, or an entry
    // that holds no view. Callers must check for it. The workspace entry keeps ownership of the
    // view, so use the pointer at once and don't store it.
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
    // Drops the command's arguments, so it suits only rows that declare none. Returning true is
    // what lets run_action go on to the row's effects.
    F(ctx);
    return true;
}

// In ActionId's order, so the sidebar's commands lead in the protocol's
// order and their index is the reader's row.
const ActionRow kActionRows[] = {
    {.id = ActionId::Ready,
     .spec = {"ready", {}},
     .handler = always<cmd_ready>,
     .effects = kPushesState,
     .sidebar = true},
    {.id = ActionId::Switch,
     .spec = {"switch", {{"id", ArgType::Text}}},
     .handler =
         [](AppContext& c, const CommandArgs& a) {
             // The row lists no effects, so this true leads to no save, layout or push in
             // run_action; whatever a switch needs of those has to happen inside cmd_switch.
             cmd_switch(c, a.text("id"));
             return true;
         },
     .sidebar = true},
    {.id = ActionId::SwitchIndex,
     .spec = {"switch_index", {{"index", ArgType::Index}}},
     .handler =
         [](AppContext& c, const CommandArgs& a) {
             // Serves both the page's command and the shortcut of the same name. For the shortcut,
             // "index" comes from the shortcut message, and shortcut_action refuses one without
             // it, so a missing number never turns into the default index.
             cmd_switch_index(c, a.index("index"));
             return true;
         },
     .sidebar = true,
     .shortcut = "switch_index"},
    {.id = ActionId::ReorderWorkspaces,
     .spec = {"reorder_accounts", {{"ids", ArgType::TextList}}},
     .handler = [](AppContext& c,
                   const CommandArgs& a) { return cmd_reorder_workspaces(c, a.texts("ids")); },
     .effects = kSavesConfig | kPushesState,
     .sidebar = true},
    {.id = ActionId::ToggleCollapse,
     .spec = {"toggle_collapse", {}},
     .handler = always<cmd_toggle_collapse>,
     .effects = kSavesConfig | kNeedsLayout | kPushesState,
     .sidebar = true,
     .shortcut = "toggle_sidebar"},
    {.id = ActionId::RestWorkspace,
     .spec = {"sleep_account", {{"id", ArgType::Text}}},
     .handler = [](AppContext& c,
                   const CommandArgs& a) { return cmd_rest_workspace(c, a.text("id")); },
     .effects = kPushesState,
     .sidebar = true},
    {.id = ActionId::ReloadWorkspace,
     .spec = {"reload_account", {{"id", ArgType::Text}}},
     .handler =
         [](AppContext& c, const CommandArgs& a) {
             cmd_reload_workspace(c, a.text("id"));
             return true;
         },
     .sidebar = true},
    {.id = ActionId::RestBackground,
     .spec = {"sleep_background", {}},
     .handler = [](AppContext& c, const CommandArgs&) { return cmd_rest_background(c); },
     .effects = kPushesState,
     .sidebar = true,
     .shortcut = "sleep_background"},
    // Lays out between hiding the views and focusing the page, by hand.
    {.id = ActionId::SetModal,
     .spec = {"set_modal", {{"open", ArgType::Boolean}}},
     .handler =
         [](AppContext& c, const CommandArgs& a) {
             cmd_set_modal(c, a.boolean("open"));
             return true;
         },
     .sidebar = true},
    // Saves and pushes part-way, and only on some paths.
    {.id = ActionId::SaveWorkspace,
     .spec = {"save_account",
              {{"id", ArgType::TextOrNull, false},
               {"name", ArgType::Text},
               {"color", ArgType::Text},
               {"auto_wake", ArgType::Boolean},
               {"backup_dir", ArgType::TextOrNull, false},
               {"proxy", ArgType::Proxy}}},
     .handler =
         [](AppContext& c, const CommandArgs& a) {
             // Filled by position. The name and the color are read the same way, so swapping them
             // would still compile and only show up at run time.
             cmd_save_workspace(
                 c, SaveWorkspaceRequest{a.text_or_null("id"), a.text("name"), a.text("color"),
                                         a.boolean("auto_wake"), a.text_or_null("backup_dir"),
                                         a.proxy("proxy")});
             return true;
         },
     .sidebar = true},
    {.id = ActionId::DeleteWorkspace,
     .spec = {"delete_account", {{"id", ArgType::Text}, {"delete_data", ArgType::Boolean}}},
     .handler =
         [](AppContext& c, const CommandArgs& a) {
             cmd_delete_workspace(c, a.text("id"), a.boolean("delete_data"));
             return true;
         },
     .sidebar = true},
    // Saves before it applies the new settings to the views.
    {.id = ActionId::SaveSettings,
     .spec = {"save_settings", {{"settings", ArgType::Settings}}},
     .handler =
         [](AppContext& c, const CommandArgs& a) {
             cmd_save_settings(c, a.settings("settings"));
             return true;
         },
     .sidebar = true},
    {.id = ActionId::OpenDataDir,
     .spec = {"open_data_dir", {}},
     .handler = [](AppContext& c, const CommandArgs&) { return cmd_open_data_dir(c); },
     .effects = kPushesState,
     .sidebar = true},
    {.id = ActionId::PickDefaultBackupDir,
     .spec = {"pick_default_backup_dir", {}},
     .handler = always<cmd_pick_default_backup_dir>,
     .sidebar = true},
    {.id = ActionId::PickWorkspaceBackupDir,
     .spec = {"pick_account_backup_dir", {}},
     .handler = always<cmd_pick_workspace_backup_dir>,
     .sidebar = true},
    {.id = ActionId::BackupWorkspace,
     .spec = {"backup_account", {{"id", ArgType::Text}}},
     .handler =
         [](AppContext& c, const CommandArgs& a) {
             // kLongWork starts nothing in run_action, which tests only the save, layout and push
             // flags. It is a mark on the row that other users of the table can read.
             cmd_backup_workspace(c, a.text("id"));
             return true;
         },
     .effects = kLongWork,
     .sidebar = true},
    {.id = ActionId::BackupAll,
     .spec = {"backup_all", {}},
     .handler = always<cmd_backup_all>,
     .effects = kLongWork,
     .sidebar = true},
    {.id = ActionId::RestoreWorkspace,
     .spec = {"restore_account", {{"id", ArgType::Text}, {"choose_file", ArgType::Boolean}}},
     .handler =
         [](AppContext& c, const CommandArgs& a) {
             cmd_restore_workspace(c, a.text("id"), a.boolean("choose_file"));
             return true;
         },
     .effects = kLongWork,
     .sidebar = true},
    {.id = ActionId::ImportBackupZip,
     .spec = {"import_backup_zip", {}},
     .handler = always<cmd_import_backup_zip>,
     .effects = kLongWork,
     .sidebar = true},
    {.id = ActionId::KeepAliveNow,
     .spec = {"keep_alive_now", {}},
     .handler = always<cmd_keep_alive_now>,
     .effects = kPushesState,
     .sidebar = true},
    {.id = ActionId::CheckUpdate,
     .spec = {"check_update", {{"manual", ArgType::Boolean}}},
     .handler = [](AppContext& c,
                   const CommandArgs& a) { return cmd_check_update(c, a.boolean("manual")); },
     .effects = kPushesState,
     .sidebar = true},
    {.id = ActionId::InstallUpdate,
     .spec = {"install_update", {}},
     .handler = [](AppContext& c, const CommandArgs&) { return cmd_install_update(c); },
     .effects = kPushesState,
     .sidebar = true},

    {.id = ActionId::Find,
     .spec = {"find", {}},
     .handler =
         [](AppContext& c, const CommandArgs&) {
             // The language is looked up on each run, so a change of language shows the next time
             // the bar is opened. With no active view the shortcut does nothing.
             if (auto* view = active_view(c)) {
                 view->show_find_bar(find_bar_texts(is_vietnamese(c.app)));
             }
             return true;
         },
     .shortcut = "find"},
    {.id = ActionId::Print,
     .spec = {"print", {}},
     .handler =
         [](AppContext& c, const CommandArgs&) {
             if (auto* view = active_view(c)) {
                 view->print();
             }
             return true;
         },
     .shortcut = "print"},
    {.id = ActionId::OpenAddModal,
     .spec = {"open_add_modal", {}},
     .handler =
         [](AppContext& c, const CommandArgs&) {
             // The row only asks the sidebar page to open its dialog and changes no state itself,
             // hence no effects.
             run_in_sidebar(c, sidebar::page_call(sidebar::kOpenAddModal));
             return true;
         },
     .shortcut = "open_add_modal"},
    {.id = ActionId::OpenHelp,
     .spec = {"open_help", {}},
     .handler =
         [](AppContext& c, const CommandArgs&) {
             run_in_sidebar(c, sidebar::page_call(sidebar::kOpenHelpModal));
             return true;
         },
     .shortcut = "open_help"},
    {.id = ActionId::ShowWindow,
     .spec = {"show_window", {}},
     .handler =
         [](AppContext& c, const CommandArgs&) {
             app::show_main_window(*c.window);
             return true;
         },
     .tray = TrayItem{"tray_show", "Open Lumaret Web", "Mở Lumaret Web"}},
    {.id = ActionId::BackupToCloud,
     .spec = {"backup_to_cloud", {}},
     .handler = always<tray_backup>,
     .effects = kLongWork,
     .tray = TrayItem{"tray_backup", "Back up all to Cloud", "Sao lưu tất cả lên Cloud"}},
    // The sidebar's keep-alive without its banner.
    {.id = ActionId::RefreshBackground,
     .spec = {"refresh_background", {}},
     .handler = [](AppContext& c, const CommandArgs&) { return refresh_background(c).changed; },
     .effects = kPushesState,
     .tray = TrayItem{"tray_keep_alive", "Refresh background tabs", "Làm mới phiên nền"}},
    // The quit sequence writes at once; the window's placement goes with it.
    {.id = ActionId::Quit,
     .spec = {"quit", {}},
     .handler =
         [](AppContext& c, const CommandArgs&) {
             app::remember_bounds(c.app, *c.window);
             quit_app(c);
             return true;
         },
     .tray = TrayItem{"tray_quit", "Quit Lumaret Web", "Thoát hoàn toàn", true}},
};
// Compares counts only: Quit has the value 29, so there must be 30 rows. It relies on Quit staying
// the last enumerator, and it can't notice two rows in each other's place, so a new action must go
// at the same position in both lists.
static_assert(std::size(kActionRows) == static_cast<size_t>(ActionId::Quit) + 1,
              "a row for every action");

// Counts the unbroken run of sidebar rows at the front and stops at the first row without the
// flag: Find, at index 22, gives 22. A sidebar row placed after that point would be left out of
// the page's commands.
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

// Copied once, in table order and with nothing skipped, so an index into this list is also an
// index into kActionRows.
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
    // Lets handlers ask for any declared argument by name without checking that it was given.
    // Running check_update with no arguments, for example, still yields a "manual" holding the
    // Boolean default. Given names the row doesn't declare are dropped.
    std::vector<std::pair<std::string, sidebar::ArgValue>> values;
    values.reserve(row.spec.args.size());
    for (const auto& arg : row.spec.args) {
        sidebar::ArgValue value = sidebar::default_arg(arg.type);
        // The first value with a matching name wins; later duplicates are ignored.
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
    // No search is made: SwitchIndex has the value 2 and its row is the third in the table.
    return kActionRows[static_cast<size_t>(id)];
}

void run_action(AppContext& ctx, const ActionRow& row, const CommandArgs& args) {
    // False means the effects don't apply: a reorder that returns false is neither saved nor
    // pushed to the page.
    if (!row.handler(ctx, complete_args(row, args))) {
        return;
    }
    // Effects run after the handler, so they work on the state it left. Toggling the sidebar has
    // all three flags: the configuration is saved, the views are laid out, and the page is told
    // last.
    if ((row.effects & kSavesConfig) != 0) {
        ctx.save();
    }
    // Layout is skipped while there is no window; the sidebar pointer may be null and is passed on
    // as such.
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
    // A prefix of the whole table, not a copy, so row numbers mean the same in both.
    return std::span<const ActionRow>(kActionRows, sidebar_row_count());
}

Result<sidebar::Command> parse_sidebar_command(std::string_view text) {
    return sidebar::parse_command(text, command_specs());
}

void handle_sidebar_command(AppContext& ctx, const sidebar::Command& command) {
    // The bound is the sidebar's part of the table, not its full size, so a command numbered 29 is
    // ignored and doesn't reach Quit.
    if (command.row < sidebar_row_count()) {
        run_action(ctx, kActionRows[command.row], command.args);
    }
}

std::optional<Invocation> shortcut_action(const workspaces::ShortcutMsg& shortcut) {
    for (const auto& row : kActionRows) {
        // Rows without a shortcut hold an empty text. Without the first test, a message with an
        // empty action would match the first such row, Ready.
        if (row.shortcut.empty() || row.shortcut != shortcut.action) {
            continue;
        }
        std::vector<std::pair<std::string, sidebar::ArgValue>> values;
        for (const auto& arg : row.spec.args) {
            // The index is the one value a shortcut can carry. Arguments of other types are left
            // out here and get their defaults in complete_args.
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

// The result points into the constant table, so it stays valid for the whole run; null means that
// no row has this tray item.
const ActionRow* tray_action(std::string_view item_id) {
    for (const auto& row : kActionRows) {
        if (row.tray && row.tray->id == item_id) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace lumaret::app
