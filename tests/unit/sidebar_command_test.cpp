#include "sidebar/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaret::sidebar {
namespace {

std::string nested(size_t levels) {
    // The root object is level 1; every further level is an array.
    std::string inner(levels - 1, '[');
    inner += std::string(levels - 1, ']');
    return R"({"action":"ready","deep":)" + inner + "}";
}

const char* kSettings =
    R"("theme":"dark","language":"vi","shortcuts_enabled":false,"notifications_enabled":true,)"
    R"("notify_when_active":true,"low_memory_background":false,"auto_sleep_minutes":4294967295,)"
    R"("default_backup_dir":" /b ","auto_backup_on_exit":true,"close_to_tray":false,)"
    R"("keep_alive_hours":0)";

std::string settings_msg(const std::string& fields) {
    return R"({"action":"save_settings","settings":{)" + fields + "}}";
}

SettingsUpdate expected_settings(bool stable_user_agent) {
    SettingsUpdate s;
    s.theme = "dark";
    s.language = "vi";
    s.shortcuts_enabled = false;
    s.notifications_enabled = true;
    s.notify_when_active = true;
    s.low_memory_background = false;
    s.auto_sleep_minutes = 4294967295u;
    s.default_backup_dir = " /b ";  // trimmed by the handler, not the parser
    s.auto_backup_on_exit = true;
    s.close_to_tray = false;
    s.keep_alive_hours = 0;
    s.stable_user_agent = stable_user_agent;
    return s;
}

cmd::SaveAccount create_a() {
    cmd::SaveAccount c;
    c.name = "A";
    c.color = "#0A84FF";
    return c;
}

cmd::SaveAccount edit_with_proxy() {
    cmd::SaveAccount c;
    c.id = "x1";
    c.name = " B ";
    c.color = "#FF3B30";
    c.auto_wake = true;
    c.backup_dir = "/backups";
    c.proxy = {config::ProxyKind::Socks5, "h", "1080", "u", std::nullopt};
    return c;
}

struct Accepted {
    const char* label;
    std::string text;
    SidebarCmd expected;
};

TEST(SidebarCommand, AcceptedMessages) {
    const std::vector<Accepted> cases = {
        {"ready", R"({"action":"ready"})", cmd::Ready{}},
        {"extra key is ignored", R"({"action":"switch","id":"abc","extra":1})", cmd::Switch{"abc"}},
        {"action stands anywhere", R"({"id":"abc","action":"switch"})", cmd::Switch{"abc"}},
        {"surrounding white space", " \t\r\n{\"action\":\"switch\",\"id\":\"\"}\n\r\t ",
         cmd::Switch{""}},
        {"unit variant ignores extra keys", R"({"action":"toggle_collapse","extra":[1,2]})",
         cmd::ToggleCollapse{}},
        {"unknown key given twice", R"({"action":"switch","id":"a","x":1,"x":{"y":2}})",
         cmd::Switch{"a"}},
        {"repeated key inside an unknown value", R"({"action":"ready","x":{"k":1,"k":2}})",
         cmd::Ready{}},
        {"repeated field name inside an unknown value",
         R"({"action":"switch","id":"a","x":{"id":1,"id":2}})", cmd::Switch{"a"}},
        {"switch_index", R"({"action":"switch_index","index":2})", cmd::SwitchIndex{2}},
        {"switch_index past any list", R"({"action":"switch_index","index":18446744073709551615})",
         cmd::SwitchIndex{18446744073709551615ull}},
        {"switch_index minus zero", R"({"action":"switch_index","index":-0})", cmd::SwitchIndex{0}},
        {"reorder", R"({"action":"reorder_accounts","ids":["c","a","c"]})",
         cmd::ReorderAccounts{{"c", "a", "c"}}},
        {"reorder empty", R"({"action":"reorder_accounts","ids":[]})", cmd::ReorderAccounts{}},
        {"sleep_account", R"({"action":"sleep_account","id":"b"})", cmd::SleepAccount{"b"}},
        {"reload_account", R"({"action":"reload_account","id":"b"})", cmd::ReloadAccount{"b"}},
        {"sleep_background", R"({"action":"sleep_background"})", cmd::SleepBackground{}},
        {"set_modal", R"({"action":"set_modal","open":true})", cmd::SetModal{true}},
        {"create with default proxy",
         R"({"action":"save_account","name":"A","color":"#0A84FF","auto_wake":false,"proxy":{}})",
         create_a()},
        {"create with null id and backup_dir",
         R"({"action":"save_account","id":null,"backup_dir":null,"name":"A","color":"#0A84FF",)"
         R"("auto_wake":false,"proxy":{"kind":"none","username":null,"password":null}})",
         create_a()},
        {"edit with proxy",
         R"({"action":"save_account","id":"x1","name":" B ","color":"#FF3B30","auto_wake":true,)"
         R"("backup_dir":"/backups","proxy":{"kind":"socks5","host":"h","port":"1080",)"
         R"("username":"u","other":5}})",
         edit_with_proxy()},
        {"delete", R"({"action":"delete_account","id":"b","delete_data":true})",
         cmd::DeleteAccount{"b", true}},
        {"settings without stable_user_agent", settings_msg(kSettings),
         cmd::SaveSettings{expected_settings(false)}},
        {"settings with stable_user_agent",
         settings_msg(std::string(kSettings) + R"(,"stable_user_agent":true)"),
         cmd::SaveSettings{expected_settings(true)}},
        {"open_data_dir", R"({"action":"open_data_dir"})", cmd::OpenDataDir{}},
        {"pick_default_backup_dir", R"({"action":"pick_default_backup_dir"})",
         cmd::PickDefaultBackupDir{}},
        {"pick_account_backup_dir", R"({"action":"pick_account_backup_dir"})",
         cmd::PickAccountBackupDir{}},
        {"backup_account", R"({"action":"backup_account","id":"b"})", cmd::BackupAccount{"b"}},
        {"backup_all", R"({"action":"backup_all"})", cmd::BackupAll{}},
        {"restore_account", R"({"action":"restore_account","id":"x","choose_file":true})",
         cmd::RestoreAccount{"x", true}},
        {"import_backup_zip", R"({"action":"import_backup_zip"})", cmd::ImportBackupZip{}},
        {"keep_alive_now", R"({"action":"keep_alive_now"})", cmd::KeepAliveNow{}},
        {"check_update", R"({"action":"check_update","manual":true})", cmd::CheckUpdate{true}},
        {"install_update", R"({"action":"install_update","x":null})", cmd::InstallUpdate{}},
        {"128 levels of nesting", nested(128), cmd::Ready{}},
        {"unicode text", R"({"action":"switch","id":"Nh\u00f3m \ud83d\ude00"})",
         cmd::Switch{"Nh\xC3\xB3m \xF0\x9F\x98\x80"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_sidebar_cmd(c.text);
        ASSERT_TRUE(parsed.ok()) << c.label << ": " << parsed.error();
        EXPECT_EQ(parsed->index(), c.expected.index()) << c.label;
        EXPECT_TRUE(*parsed == c.expected) << c.label;
    }
}

struct Rejected {
    const char* label;
    std::string text;
    const char* error_part;  // a piece of the reader's wording
};

TEST(SidebarCommand, RejectedMessages) {
    const std::string create =
        R"("action":"save_account","name":"A","color":"#0A84FF","auto_wake":false)";
    const std::vector<Rejected> cases = {
        {"empty text", "", "not valid JSON"},
        {"not JSON", "switch a", "not valid JSON"},
        {"array", R"(["switch","a"])", "expected internally tagged enum"},
        {"string", R"("ready")", "expected internally tagged enum"},
        {"no action", R"({"id":"a"})", "missing field `action`"},
        {"action key in another case", R"({"Action":"ready"})", "missing field `action`"},
        {"action not a string", R"({"action":1})", "invalid type: integer `1`"},
        {"action null", R"({"action":null})", "invalid type: null"},
        {"unknown action", R"({"action":"jump"})", "unknown variant `jump`"},
        {"action in another case", R"({"action":"Switch","id":"a"})", "unknown variant `Switch`"},
        {"action in upper case", R"({"action":"READY"})", "unknown variant `READY`"},
        {"action with white space", R"({"action":" ready"})", "unknown variant"},
        {"action given twice", R"({"action":"ready","action":"ready"})",
         "duplicate field `action`"},
        {"field given twice", R"({"action":"switch","id":"a","id":"b"})", "duplicate field `id`"},
        {"proxy field given twice", "{" + create + R"(,"proxy":{"host":"h","host":"i"}})",
         "duplicate field `host`"},
        {"settings field given twice", settings_msg(std::string(kSettings) + R"(,"theme":"light")"),
         "duplicate field `theme`"},
        {"optional field given twice",
         "{" + create + R"(,"proxy":{},"backup_dir":null,"backup_dir":"/x"})",
         "duplicate field `backup_dir`"},
        {"missing id", R"({"action":"switch"})", "missing field `id`"},
        {"id a number", R"({"action":"switch","id":5})", "invalid type: integer `5`"},
        {"id null", R"({"action":"switch","id":null})", "invalid type: null"},
        {"save_account without proxy", "{" + create + "}", "missing field `proxy`"},
        {"save_account without auto_wake",
         R"({"action":"save_account","name":"A","color":"#0A84FF","proxy":{}})",
         "missing field `auto_wake`"},
        {"proxy null", "{" + create + R"(,"proxy":null})", "invalid type: null"},
        {"proxy port as a number", "{" + create + R"(,"proxy":{"kind":"http","port":8080}})",
         "invalid type: integer `8080`"},
        {"proxy kind unknown", "{" + create + R"(,"proxy":{"kind":"ftp"}})",
         "unknown variant `ftp`"},
        {"proxy kind in another case", "{" + create + R"(,"proxy":{"kind":"HTTP"}})",
         "unknown variant `HTTP`"},
        {"proxy kind null", "{" + create + R"(,"proxy":{"kind":null}})", "invalid type: null"},
        {"proxy user name a number", "{" + create + R"(,"proxy":{"username":1}})",
         "invalid type: integer `1`"},
        {"name a boolean",
         R"({"action":"save_account","name":true,"color":"c","auto_wake":false,"proxy":{}})",
         "invalid type: boolean `true`"},
        {"check_update without manual", R"({"action":"check_update"})", "missing field `manual`"},
        {"restore without choose_file", R"({"action":"restore_account","id":"x"})",
         "missing field `choose_file`"},
        {"delete without delete_data", R"({"action":"delete_account","id":"x"})",
         "missing field `delete_data`"},
        {"set_modal with a string", R"({"action":"set_modal","open":"true"})",
         "invalid type: string \"true\""},
        {"settings without keep_alive_hours",
         settings_msg(R"("theme":"dark","language":"vi","shortcuts_enabled":false,)"
                      R"("notifications_enabled":true,"notify_when_active":true,)"
                      R"("low_memory_background":false,"auto_sleep_minutes":1,)"
                      R"("auto_backup_on_exit":true,"close_to_tray":false)"),
         "missing field `keep_alive_hours`"},
        {"settings not an object", R"({"action":"save_settings","settings":[]})",
         "invalid type: sequence"},
        {"minutes negative",
         R"({"action":"save_settings","settings":{"theme":"d","language":"l",)"
         R"("shortcuts_enabled":true,"notifications_enabled":true,"notify_when_active":true,)"
         R"("low_memory_background":true,"auto_sleep_minutes":-1,)"
         R"("auto_backup_on_exit":true,"close_to_tray":true,"keep_alive_hours":1}})",
         "invalid value: integer `-1`, expected u32"},
        {"minutes out of range",
         R"({"action":"save_settings","settings":{"theme":"d","language":"l",)"
         R"("shortcuts_enabled":true,"notifications_enabled":true,"notify_when_active":true,)"
         R"("low_memory_background":true,"auto_sleep_minutes":4294967296,)"
         R"("auto_backup_on_exit":true,"close_to_tray":true,"keep_alive_hours":1}})",
         "expected u32"},
        {"hours a fraction",
         R"({"action":"save_settings","settings":{"theme":"d","language":"l",)"
         R"("shortcuts_enabled":true,"notifications_enabled":true,"notify_when_active":true,)"
         R"("low_memory_background":true,"auto_sleep_minutes":1,)"
         R"("auto_backup_on_exit":true,"close_to_tray":true,"keep_alive_hours":1.0}})",
         "invalid type: floating point"},
        {"index negative", R"({"action":"switch_index","index":-1})",
         "invalid value: integer `-1`"},
        {"index a fraction", R"({"action":"switch_index","index":1.5})",
         "invalid type: floating point `1.5`"},
        {"index with an exponent", R"({"action":"switch_index","index":1e2})",
         "invalid type: floating point"},
        {"index as text", R"({"action":"switch_index","index":"1"})", "invalid type: string"},
        {"index beyond 64 bits", R"({"action":"switch_index","index":18446744073709551616})",
         "invalid type: floating point"},
        {"ids not a list", R"({"action":"reorder_accounts","ids":"a"})", "invalid type: string"},
        {"ids with a number", R"({"action":"reorder_accounts","ids":["a",1]})",
         "invalid type: integer `1`"},
        {"trailing text", R"({"action":"ready"} x)", "after the root"},
        {"second object", R"({"action":"ready"}{"action":"ready"})", "after the root"},
        {"trailing comma", R"({"action":"ready",})", "not valid JSON"},
        {"129 levels of nesting", nested(129), "nesting deeper than 128"},
        {"NUL byte", std::string(R"({"action":"ready"})") + '\0', "NUL byte"},
        {"byte-order mark", "\xEF\xBB\xBF{\"action\":\"ready\"}", "byte-order mark"},
        {"invalid UTF-8", "{\"action\":\"switch\",\"id\":\"\xff\"}", "not valid JSON"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_sidebar_cmd(c.text);
        ASSERT_FALSE(parsed.ok()) << c.label;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
            << c.label << ": " << parsed.error();
    }
}

TEST(SidebarCommand, UnknownActionListsTheNamesInDeclarationOrder) {
    auto parsed = parse_sidebar_cmd(R"({"action":"nope"})");
    ASSERT_FALSE(parsed.ok());
    std::string expected = "unknown variant `nope`, expected one of ";
    for (size_t i = 0; i < std::size(kSidebarActions); ++i) {
        expected += (i == 0 ? "`" : ", `") + std::string(kSidebarActions[i]) + "`";
    }
    EXPECT_EQ(parsed.error(), expected);
    EXPECT_NE(parsed.error().find("`ready`, `switch`, `switch_index`, `reorder_accounts`"),
              std::string::npos);
    EXPECT_TRUE(parsed.error().ends_with("`keep_alive_now`, `check_update`, `install_update`"));
}

TEST(SidebarCommand, EveryActionNameSelectsItsOwnVariant) {
    // Minimal valid payloads, in declaration order.
    const std::vector<std::string> payloads = {
        "",
        R"(,"id":"a")",
        R"(,"index":0)",
        R"(,"ids":[])",
        "",
        R"(,"id":"a")",
        R"(,"id":"a")",
        "",
        R"(,"open":false)",
        R"(,"name":"n","color":"c","auto_wake":false,"proxy":{})",
        R"(,"id":"a","delete_data":false)",
        std::string(R"(,"settings":{)") + kSettings + "}",
        "",
        "",
        "",
        R"(,"id":"a")",
        "",
        R"(,"id":"a","choose_file":false)",
        "",
        "",
        R"(,"manual":false)",
        "",
    };
    ASSERT_EQ(payloads.size(), std::size(kSidebarActions));
    for (size_t i = 0; i < payloads.size(); ++i) {
        std::string text =
            R"({"action":")" + std::string(kSidebarActions[i]) + "\"" + payloads[i] + "}";
        auto parsed = parse_sidebar_cmd(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
        EXPECT_EQ(parsed->index(), i) << text;
    }
}

}  // namespace
}  // namespace lumaret::sidebar
