/*
 * Feeds JSON texts to parse_sidebar_command and compares the result with a Command built by hand,
 * or with a piece of the error text. Two tables carry most of the work: one pairs texts with the
 * Command they must yield, the other pairs them with wording from the refusal. Small helpers build
 * the longer payloads and the values expected from them. The remaining tests check the defaults of
 * absent arguments and the order of command_rows(), on which both the error listing and the parsed
 * row index depend. No state passes from one test to another.
 */
#include "sidebar/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/actions.h"
#include "app/commands.h"
#include "fakes/commands.h"

namespace lumaret::app {
namespace {

using sidebar::Command;
using testing::command;
using namespace std::string_literals;

// Builds a valid "ready" message whose unknown key "deep" holds the nesting, so the depth limit is
// tested inside a value that is otherwise skipped. For example, nested(3) gives "deep":[[]], two
// arrays within the root. levels must be at least 2: with 1 the key would have no value, and with
// 0 the unsigned subtraction would wrap.
std::string nested(size_t levels) {
    // The root object is level 1; every further level is an array.
    std::string inner(levels - 1, '[');
    inner += std::string(levels - 1, ']');
    return R"({"action":"ready","deep":)" + inner + "}";
}

// A field list without its braces, so that a test can append more fields after a comma. It leaves
// out stable_user_agent, the one settings field that the tests add separately. The values must
// stay in step with expected_settings(), which spells out the same settings as a struct.
const char* kSettings =
    R"("theme":"dark","language":"vi","shortcuts_enabled":false,"notifications_enabled":true,)"
    R"("notify_when_active":true,"low_memory_background":false,"auto_sleep_minutes":4294967295,)"
    R"("default_backup_dir":" /b ","auto_backup_on_exit":true,"close_to_tray":false,)"
    R"("spell_check":false,"keep_alive_hours":0)";

// Inserts the fields as raw JSON text, so the caller supplies quotes and commas. The two closing
// braces end the settings object and then the root.
std::string settings_msg(const std::string& fields) {
    return R"({"action":"save_settings","settings":{)" + fields + "}}";
}

// The parsed counterpart of kSettings. The flag is a parameter because kSettings does not carry
// that field: a message without it must read as false, and one with the field appended must read
// as true.
config::AppSettings expected_settings(bool stable_user_agent) {
    config::AppSettings s;
    s.theme = "dark";
    s.language = "vi";
    s.shortcuts_enabled = false;
    s.notifications_enabled = true;
    s.notify_when_active = true;
    s.low_memory_background = false;
    // 4294967295 is 2^32 - 1, the largest value the reader takes for this field; the table of
    // rejected messages uses the next number, 4294967296.
    s.auto_sleep_minutes = 4294967295u;
    s.default_backup_dir = " /b ";  // trimmed by the handler, not the parser
    s.auto_backup_on_exit = true;
    s.close_to_tray = false;
    s.spell_check = false;
    s.keep_alive_hours = 0;
    s.stable_user_agent = stable_user_agent;
    return s;
}

// Names just two arguments; the others stand for their defaults. The messages compared with it
// send auto_wake as false, a proxy that is empty or of kind "none", and an id and backup_dir that
// are absent or null. All these spellings must therefore come out as the same Command.
Command create_a() {
    return command("save_account", {{"name", "A"s}, {"color", "#0A84FF"s}});
}

// The name keeps its outer spaces, because trimming is the handler's work and not the parser's.
// The password is nullopt since the matching message leaves it out, and the unknown key "other"
// inside that message's proxy leaves no trace here.
Command edit_with_proxy() {
    // The id is an optional text here, unlike the plain text that commands such as switch take: a
    // save_account message without an id creates a workspace, one with an id edits it.
    return command("save_account", {{"id", std::optional<std::string>("x1")},
                                    {"name", " B "s},
                                    {"color", "#FF3B30"s},
                                    {"auto_wake", true},
                                    {"backup_dir", std::optional<std::string>("/backups")},
                                    {"proxy", config::ProxySettings{config::ProxyKind::Socks5, "h",
                                                                    "1080", "u", std::nullopt}}});
}

// One row of the accepted table. The label serves the failure output, and the text is a
// std::string because some rows are put together at run time by nested() and settings_msg().
struct Accepted {
    const char* label;
    std::string text;
    Command expected;
};

// Shows how tolerant the reader is. Key order is free, and unknown keys are skipped together with
// their contents. A repeated key is accepted where it is unknown to the command or sits inside an
// unknown value, even if it is spelled like a real field: "x":{"id":1,"id":2} does not disturb the
// "id" of switch. The same repetition of a known field is an error in RejectedMessages.
TEST(SidebarCommand, AcceptedMessages) {
    const std::vector<Accepted> cases = {
        {"ready", R"({"action":"ready"})", command("ready")},
        {"extra key is ignored", R"({"action":"switch","id":"abc","extra":1})",
         command("switch", {{"id", "abc"s}})},
        {"action stands anywhere", R"({"id":"abc","action":"switch"})",
         command("switch", {{"id", "abc"s}})},
        {"surrounding white space", " \t\r\n{\"action\":\"switch\",\"id\":\"\"}\n\r\t ",
         command("switch", {{"id", ""s}})},
        {"unit variant ignores extra keys", R"({"action":"toggle_collapse","extra":[1,2]})",
         command("toggle_collapse")},
        {"unknown key given twice", R"({"action":"switch","id":"a","x":1,"x":{"y":2}})",
         command("switch", {{"id", "a"s}})},
        {"repeated key inside an unknown value", R"({"action":"ready","x":{"k":1,"k":2}})",
         command("ready")},
        {"repeated field name inside an unknown value",
         R"({"action":"switch","id":"a","x":{"id":1,"id":2}})", command("switch", {{"id", "a"s}})},
        {"switch_index", R"({"action":"switch_index","index":2})",
         command("switch_index", {{"index", uint64_t{2}}})},
        {"switch_index past any list", R"({"action":"switch_index","index":18446744073709551615})",
         command("switch_index", {{"index", uint64_t{18446744073709551615ull}}})},
        {"switch_index minus zero", R"({"action":"switch_index","index":-0})",
         command("switch_index", {{"index", uint64_t{0}}})},
        {"reorder", R"({"action":"reorder_accounts","ids":["c","a","c"]})",
         command("reorder_accounts", {{"ids", std::vector<std::string>{"c", "a", "c"}}})},
        {"reorder empty", R"({"action":"reorder_accounts","ids":[]})", command("reorder_accounts")},
        {"sleep_account", R"({"action":"sleep_account","id":"b"})",
         command("sleep_account", {{"id", "b"s}})},
        {"reload_account", R"({"action":"reload_account","id":"b"})",
         command("reload_account", {{"id", "b"s}})},
        {"sleep_background", R"({"action":"sleep_background"})", command("sleep_background")},
        {"set_modal", R"({"action":"set_modal","open":true})",
         command("set_modal", {{"open", true}})},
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
         command("delete_account", {{"id", "b"s}, {"delete_data", true}})},
        {"settings without stable_user_agent", settings_msg(kSettings),
         command("save_settings", {{"settings", expected_settings(false)}})},
        {"settings with stable_user_agent",
         settings_msg(std::string(kSettings) + R"(,"stable_user_agent":true)"),
         command("save_settings", {{"settings", expected_settings(true)}})},
        {"open_data_dir", R"({"action":"open_data_dir"})", command("open_data_dir")},
        {"pick_default_backup_dir", R"({"action":"pick_default_backup_dir"})",
         command("pick_default_backup_dir")},
        {"pick_account_backup_dir", R"({"action":"pick_account_backup_dir"})",
         command("pick_account_backup_dir")},
        {"backup_account", R"({"action":"backup_account","id":"b"})",
         command("backup_account", {{"id", "b"s}})},
        {"backup_all", R"({"action":"backup_all"})", command("backup_all")},
        {"restore_account", R"({"action":"restore_account","id":"x","choose_file":true})",
         command("restore_account", {{"id", "x"s}, {"choose_file", true}})},
        {"import_backup_zip", R"({"action":"import_backup_zip"})", command("import_backup_zip")},
        {"keep_alive_now", R"({"action":"keep_alive_now"})", command("keep_alive_now")},
        {"check_update", R"({"action":"check_update","manual":true})",
         command("check_update", {{"manual", true}})},
        {"install_update", R"({"action":"install_update","x":null})", command("install_update")},
        {"128 levels of nesting", nested(128), command("ready")},
        {"unicode text", R"({"action":"switch","id":"Nh\u00f3m \ud83d\ude00"})",
         command("switch", {{"id", "Nh\xC3\xB3m \xF0\x9F\x98\x80"s}})},
    };
    for (const auto& c : cases) {
        auto parsed = parse_sidebar_command(c.text);
        // Stops the test at the first row that fails to parse, since there is then no Command to
        // dereference below. A mere mismatch is recorded and the loop goes on to the next row.
        ASSERT_TRUE(parsed.ok()) << c.label << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.label;
    }
}

// One row of the rejected table. The text has to be a std::string here: the row with a NUL byte
// ends in '\0', which a plain C string would lose.
struct Rejected {
    const char* label;
    std::string text;
    const char* error_part;  // a piece of the reader's wording
};

// Checks that a refusal names what is wrong and where. Fields inside an object are reported by
// their path, as in "proxy.port" or "settings.theme", and a missing field, a wrong type and a bad
// range have separate wordings. Names are compared exactly: "Action", "READY" and " ready" do not
// match, and neither does the proxy kind "HTTP".
TEST(SidebarCommand, RejectedMessages) {
    // A save_account message that lacks its outer braces and its proxy. Rows add the braces and a
    // proxy of their own; with the braces alone it becomes the case "missing proxy".
    const std::string create =
        R"("action":"save_account","name":"A","color":"#0A84FF","auto_wake":false)";
    // Which number error appears depends on how the number is written. Minutes of 4294967296 are
    // still an integer, just too large for the field, so they are "out of range". An index of
    // 18446744073709551616 no longer fits 64 bits and is reported as not an integer, the same as
    // 1.5. The forms 1.0 and 1e2 are refused too, although their values are whole.
    const std::vector<Rejected> cases = {
        {"empty text", "", "not valid JSON"},
        {"not JSON", "switch a", "not valid JSON"},
        {"array", R"(["switch","a"])", "a command must be an object"},
        {"string", R"("ready")", "a command must be an object"},
        {"no action", R"({"id":"a"})", "missing \"action\""},
        {"action key in another case", R"({"Action":"ready"})", "missing \"action\""},
        {"action not a string", R"({"action":1})", "\"action\" must be a string"},
        {"action null", R"({"action":null})", "\"action\" must be a string"},
        {"unknown action", R"({"action":"jump"})", "unknown action \"jump\""},
        {"action in another case", R"({"action":"Switch","id":"a"})", "unknown action \"Switch\""},
        {"action in upper case", R"({"action":"READY"})", "unknown action \"READY\""},
        {"action with white space", R"({"action":" ready"})", "unknown action"},
        {"action given twice", R"({"action":"ready","action":"ready"})",
         "\"action\" is given more than once"},
        {"field given twice", R"({"action":"switch","id":"a","id":"b"})",
         "\"id\" is given more than once"},
        {"proxy field given twice", "{" + create + R"(,"proxy":{"host":"h","host":"i"}})",
         "\"proxy.host\" is given more than once"},
        {"settings field given twice", settings_msg(std::string(kSettings) + R"(,"theme":"light")"),
         "\"settings.theme\" is given more than once"},
        {"optional field given twice",
         "{" + create + R"(,"proxy":{},"backup_dir":null,"backup_dir":"/x"})",
         "\"backup_dir\" is given more than once"},
        {"missing id", R"({"action":"switch"})", "missing \"id\""},
        {"id a number", R"({"action":"switch","id":5})", "\"id\" must be a string"},
        {"id null", R"({"action":"switch","id":null})", "\"id\" must be a string"},
        {"save_account without proxy", "{" + create + "}", "missing \"proxy\""},
        {"save_account without auto_wake",
         R"({"action":"save_account","name":"A","color":"#0A84FF","proxy":{}})",
         "missing \"auto_wake\""},
        {"proxy null", "{" + create + R"(,"proxy":null})", "\"proxy\" must be an object"},
        {"proxy port as a number", "{" + create + R"(,"proxy":{"kind":"http","port":8080}})",
         "\"proxy.port\" must be a string"},
        {"proxy kind unknown", "{" + create + R"(,"proxy":{"kind":"ftp"}})",
         "unknown proxy kind in \"proxy.kind\""},
        {"proxy kind in another case", "{" + create + R"(,"proxy":{"kind":"HTTP"}})",
         "unknown proxy kind in \"proxy.kind\""},
        {"proxy kind null", "{" + create + R"(,"proxy":{"kind":null}})",
         "\"proxy.kind\" must be a string"},
        {"proxy user name a number", "{" + create + R"(,"proxy":{"username":1}})",
         "\"proxy.username\" must be a string or null"},
        {"name a boolean",
         R"({"action":"save_account","name":true,"color":"c","auto_wake":false,"proxy":{}})",
         "\"name\" must be a string"},
        {"check_update without manual", R"({"action":"check_update"})", "missing \"manual\""},
        {"restore without choose_file", R"({"action":"restore_account","id":"x"})",
         "missing \"choose_file\""},
        {"delete without delete_data", R"({"action":"delete_account","id":"x"})",
         "missing \"delete_data\""},
        {"set_modal with a string", R"({"action":"set_modal","open":"true"})",
         "\"open\" must be true or false"},
        {"settings without keep_alive_hours",
         settings_msg(R"("theme":"dark","language":"vi","shortcuts_enabled":false,)"
                      R"("notifications_enabled":true,"notify_when_active":true,)"
                      R"("low_memory_background":false,"auto_sleep_minutes":1,)"
                      R"("auto_backup_on_exit":true,"close_to_tray":false,"spell_check":true)"),
         "missing \"settings.keep_alive_hours\""},
        {"settings not an object", R"({"action":"save_settings","settings":[]})",
         "\"settings\" must be an object"},
        {"minutes negative",
         R"({"action":"save_settings","settings":{"theme":"d","language":"l",)"
         R"("shortcuts_enabled":true,"notifications_enabled":true,"notify_when_active":true,)"
         R"("low_memory_background":true,"auto_sleep_minutes":-1,)"
         R"("auto_backup_on_exit":true,"close_to_tray":true,"spell_check":true,"keep_alive_hours":1}})",
         "\"settings.auto_sleep_minutes\" is out of range"},
        {"minutes out of range",
         R"({"action":"save_settings","settings":{"theme":"d","language":"l",)"
         R"("shortcuts_enabled":true,"notifications_enabled":true,"notify_when_active":true,)"
         R"("low_memory_background":true,"auto_sleep_minutes":4294967296,)"
         R"("auto_backup_on_exit":true,"close_to_tray":true,"spell_check":true,"keep_alive_hours":1}})",
         "\"settings.auto_sleep_minutes\" is out of range"},
        {"hours a fraction",
         R"({"action":"save_settings","settings":{"theme":"d","language":"l",)"
         R"("shortcuts_enabled":true,"notifications_enabled":true,"notify_when_active":true,)"
         R"("low_memory_background":true,"auto_sleep_minutes":1,)"
         R"("auto_backup_on_exit":true,"close_to_tray":true,"spell_check":true,"keep_alive_hours":1.0}})",
         "\"settings.keep_alive_hours\" must be an integer"},
        {"index negative", R"({"action":"switch_index","index":-1})", "\"index\" is out of range"},
        {"index a fraction", R"({"action":"switch_index","index":1.5})",
         "\"index\" must be an integer"},
        {"index with an exponent", R"({"action":"switch_index","index":1e2})",
         "\"index\" must be an integer"},
        {"index as text", R"({"action":"switch_index","index":"1"})",
         "\"index\" must be an integer"},
        {"index beyond 64 bits", R"({"action":"switch_index","index":18446744073709551616})",
         "\"index\" must be an integer"},
        {"ids not a list", R"({"action":"reorder_accounts","ids":"a"})",
         "\"ids\" must be an array of strings"},
        {"ids with a number", R"({"action":"reorder_accounts","ids":["a",1]})",
         "\"ids\" must be an array of strings"},
        {"trailing text", R"({"action":"ready"} x)", "after the root"},
        {"second object", R"({"action":"ready"}{"action":"ready"})", "after the root"},
        {"trailing comma", R"({"action":"ready",})", "not valid JSON"},
        {"129 levels of nesting", nested(129), "nesting deeper than 128"},
        {"NUL byte", std::string(R"({"action":"ready"})") + '\0', "NUL byte"},
        {"byte-order mark", "\xEF\xBB\xBF{\"action\":\"ready\"}", "byte-order mark"},
        {"invalid UTF-8", "{\"action\":\"switch\",\"id\":\"\xff\"}", "not valid JSON"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_sidebar_command(c.text);
        // A row that parses by mistake ends the test here, because the next check reads an error
        // that would not exist.
        ASSERT_FALSE(parsed.ok()) << c.label;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
            << c.label << ": " << parsed.error();
    }
}

// Builds the full expected message from command_rows(), so the listing must hold the complete
// table in its own order and wording.
TEST(SidebarCommand, UnknownActionListsTheNamesInTableOrder) {
    auto parsed = parse_sidebar_command(R"({"action":"nope"})");
    ASSERT_FALSE(parsed.ok());
    std::string expected = "unknown action \"nope\", expected one of ";
    bool first = true;
    // The flag puts a separator before every name except the first: "ready" is added bare, then
    // comes , "switch" and so on.
    for (const auto& row : command_rows()) {
        expected += (first ? "\"" : ", \"") + std::string(row.spec.action) + "\"";
        first = false;
    }
    EXPECT_EQ(parsed.error(), expected);
    // The comparison above follows the table wherever it goes, so it cannot notice a reordered
    // table. These literal names pin both ends of it: the first four and the last three.
    EXPECT_NE(parsed.error().find(R"("ready", "switch", "switch_index", "reorder_accounts")"),
              std::string::npos);
    EXPECT_TRUE(parsed.error().ends_with(R"("keep_alive_now", "check_update", "install_update")"));
}

// Gives a proxy with nothing but a host, which shows that the proxy's fields take their defaults
// one by one: the host is kept while kind, port, user name and password fall back.
TEST(SidebarCommand, OptionalArgumentsTakeTheirDefaults) {
    auto parsed = parse_sidebar_command(
        R"({"action":"save_account","name":"n","color":"c","auto_wake":true,"proxy":{"host":"h"}})");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // nullopt is also what an explicit null yields, so the handler sees no difference between an
    // absent id and a null one.
    EXPECT_EQ(parsed->args.text_or_null("id"), std::nullopt);
    EXPECT_EQ(parsed->args.text_or_null("backup_dir"), std::nullopt);
    const auto& proxy = parsed->args.proxy("proxy");
    EXPECT_EQ(proxy.kind, config::ProxyKind::None);
    EXPECT_EQ(proxy.host, "h");
    EXPECT_EQ(proxy.port, "");
    EXPECT_EQ(proxy.username, std::nullopt);
    EXPECT_EQ(proxy.password, std::nullopt);
    EXPECT_TRUE(parsed->args.boolean("auto_wake"));
}

// Sends one message per table row and checks that the name leads back to that row. payloads[i]
// belongs to rows[i], so adding, removing or moving a command means changing this list at the same
// place.
TEST(SidebarCommand, EveryActionNameSelectsItsOwnRow) {
    // Minimal valid payloads, in table order.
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
    auto rows = command_rows();
    // Must hold before the loop, which uses one index for both lists. It also fails when a command
    // is added to the table without a payload here.
    ASSERT_EQ(payloads.size(), rows.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
        // A payload that is not empty brings its own leading comma, so an empty one leaves no
        // stray comma behind. Row 1 gives {"action":"switch","id":"a"}, row 0 just
        // {"action":"ready"}.
        std::string text =
            R"({"action":")" + std::string(rows[i].spec.action) + "\"" + payloads[i] + "}";
        auto parsed = parse_sidebar_command(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
        // The index is checked as well as the name, because the right name alone would not show
        // that the stored index points at the same row.
        EXPECT_EQ(parsed->row, i) << text;
        EXPECT_EQ(parsed->action, rows[i].spec.action) << text;
    }
}

}  // namespace
}  // namespace lumaret::app
