/*
 * Checks the two directions of the configuration file: config_to_json turning an AppConfig into
 * text, and parse_config_json turning text into an AppConfig or an error. Golden files fix the
 * exact written bytes and are also parsed back, so a change made alike in writer and parser still
 * shows. Two tables then feed the parser hand-written JSON: one of texts it must refuse, matched
 * against a part of the error, and one of texts it must take, compared with a whole expected
 * config. Small builders wrap a fragment in the smallest valid document, so a row shows little
 * more than what it tests. The last test writes configs of several sizes and reads them back.
 */
#include "config/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fakes/fakes.h"

namespace lumaret::config {
namespace {

using lumaret::testing::golden_dir;
using lumaret::testing::read_file;

// Has to stay equal to config_two_workspaces.json, which is compared both as text and as a parsed
// value, so a change here needs the same change there. The settings differ from the values the
// DefaultConfig test expects, so a field dropped on the way out or in would come back as its
// default and fail. The second account leaves its optional fields unset, which covers their
// written form as well.
AppConfig two_workspaces() {
    AppConfig config;
    config.active_account_id = "a1b2c3d4e5f6";

    AccountProfile sales;
    sales.id = "a1b2c3d4e5f6";
    // JSON requires the quotes, the tab and the 0x01 byte to be escaped, while the slash may stand
    // as it is. The \x01 comes last because a hex escape would swallow hexadecimal digits that
    // follow it.
    sales.name = "Sales \"EU\"\t/\x01";
    sales.folder_name = "Sales _EU_";
    sales.color = "#0A84FF";
    sales.proxy.kind = ProxyKind::Http;
    sales.proxy.host = "proxy.example.com";
    sales.proxy.port = "8080";
    sales.proxy.username = "alice";
    // Set in password and not in locked_password, so it goes through the file as an ordinary
    // string whatever its prefix.
    sales.proxy.password = "dpapi:0a1b2c3d4e5f";
    sales.auto_wake = true;
    sales.backup_dir = "C:\\Backups\\Sales";
    // Kept as text with its offset, not as a point in time. A later case has the parser take "t"
    // here, so no date format is enforced.
    sales.last_backup_at = "2024-05-01T10:20:30+07:00";
    config.accounts.push_back(sales);

    AccountProfile home;
    home.id = "0123456789ab";
    home.name = "Công việc Nhà";
    home.color = "#32ADE6";
    config.accounts.push_back(home);

    AppSettings& s = config.settings;
    s.sidebar_collapsed = true;
    s.notifications_enabled = false;
    s.notify_when_active = true;
    s.auto_sleep_minutes = 0;
    s.low_memory_background = false;
    s.theme = "dark";
    s.language = "vi";
    s.shortcuts_enabled = false;
    s.default_backup_dir = "/home/user/Google Drive/Lumaret";
    s.auto_backup_on_exit = true;
    s.close_to_tray = false;
    s.spell_check = false;
    // The highest 32-bit unsigned value, which a signed 32-bit step anywhere on the way would
    // spoil.
    s.keep_alive_hours = 4294967295u;
    s.stable_user_agent = true;
    // x is negative, as for a window on a monitor to the left of the main one, so the position
    // must be read and written as signed while the size is unsigned.
    s.window_bounds = WindowBounds{-1920, 40, 1240, 800, false};
    return config;
}

// The comparison is of whole texts, so key order, spacing and the choice of escapes count as much
// as the values.
TEST(ConfigJson, WritesTwoWorkspacesByteForByte) {
    EXPECT_EQ(config_to_json(two_workspaces()),
              read_file(golden_dir() / "config_two_workspaces.json"));
}

TEST(ConfigJson, ReadsTwoWorkspacesGoldenBack) {
    auto parsed = parse_config_json(read_file(golden_dir() / "config_two_workspaces.json"));
    // The ASSERT ends the test here on a failed parse, because the next line dereferences the
    // result.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, two_workspaces());
}

// AppConfig{} is not default_config(): it holds no account and no active id, whereas
// default_config() creates one workspace.
TEST(ConfigJson, EmptyAccountListAndDefaults) {
    const std::string golden = read_file(golden_dir() / "config_empty_accounts.json");
    EXPECT_EQ(config_to_json(AppConfig{}), golden);
    auto parsed = parse_config_json(golden);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, AppConfig{});
}

// The state snapshot shares this object; a locked password must not reach
// the page, and the file gets it only through the save.
TEST(ConfigJson, ProxyObjectNeverCarriesALockedPassword) {
    // The fields are filled in declaration order: kind, host, port, username, password, locked
    // password. The password is unset while a locked one exists, the state in which a writer might
    // be tempted to fill in the latter.
    ProxySettings proxy{ProxyKind::Http, "h", "1", "u", std::nullopt, "dpapi:a5c0ffee"};
    const nlohmann::ordered_json object = proxy_to_json(proxy);
    // at() throws when the key is absent, so this asks for a "password" key that is there and
    // null.
    EXPECT_TRUE(object.at("password").is_null());
    // Searching the whole dump finds the blob under whatever key it might appear; the count of
    // five below then rules out an extra key that merely hints at it.
    EXPECT_EQ(object.dump().find("c0ffee"), std::string::npos) << object.dump();
    EXPECT_EQ(object.size(), 5u);

    AppConfig config = two_workspaces();
    // The golden file was made without a locked password, so equal text proves that config_to_json
    // leaves it out too.
    config.accounts[1].proxy.locked_password = "dpapi:a5c0ffee";
    EXPECT_EQ(config_to_json(config), read_file(golden_dir() / "config_two_workspaces.json"));
}

// The byte 0xFF never occurs in valid UTF-8. The parser refuses such a byte in a string, as a row
// of the reject table shows, so writing it raw would give a file that cannot be read back. The
// price is a lossy round trip: "bad\xff" returns as "bad" followed by U+FFFD.
TEST(ConfigJson, InvalidUtf8IsWrittenAsReplacementCharacter) {
    AppConfig config;
    config.accounts.push_back(AccountProfile{});
    config.accounts[0].id = "id";
    config.accounts[0].name = "bad\xff";
    std::string text = config_to_json(config);
    // EF BF BD is U+FFFD in UTF-8. The quotes in the pattern make sure that one bad byte gives
    // exactly one replacement character and nothing more.
    EXPECT_NE(text.find("\"bad\xEF\xBF\xBD\""), std::string::npos);
    auto parsed = parse_config_json(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->accounts[0].name, "bad\uFFFD");
}

// ------------------------------------------------------------- rejected

struct RejectCase {
    const char* label;
    // A std::string and not a C string, because some rows carry a NUL byte in the text.
    std::string text;
    const char* error_part;  // the error must say what was wrong
};

// The account object is still open after "name", so members must be empty or start with a comma.
// with_account(R"(,"id":"c")") gives {"accounts":[{"id":"a","name":"b","id":"c"}]}.
std::string with_account(const std::string& members) {
    return R"({"accounts":[{"id":"a","name":"b")" + members + "}]}";
}
// Here the object is opened empty, so members start without a comma, unlike in with_account.
std::string with_settings(const std::string& members) {
    return R"({"accounts":[],"settings":{)" + members + "}}";
}
// Passing "" gives an empty bounds object, which must be refused: the bounds are complete or
// absent.
std::string with_bounds(const std::string& members) {
    return with_settings(R"("window_bounds":{)" + members + "}");
}
// Lacks "maximized". Alone it is the row for that missing key; other rows append a comma and the
// rest.
const std::string kBounds = R"("x":0,"y":0,"width":800,"height":600)";

// The numeric rows sit one step outside the range: 4294967296 is 2^32, 2147483648 is one above the
// int32 maximum and -2147483649 one below its minimum. 15.0 and 1e1 are whole in value but are
// refused for being written as floating-point numbers. A repeated key is an error even inside an
// unknown object, so a check limited to the known fields would not do.
TEST(ConfigJson, RejectsUnreadableFiles) {
    // The NUL rows add '\0' as a char to a std::string, because a NUL inside a literal would end
    // the text when it is converted from a C string.
    const RejectCase cases[] = {
        {"duplicate root key", R"({"accounts":[],"accounts":[]})", "duplicate key \"accounts\""},
        {"duplicate account key", with_account(R"(,"id":"c")"), "duplicate key \"id\""},
        {"duplicate proxy key", with_account(R"(,"proxy":{"host":"h","host":"i"})"),
         "duplicate key \"host\""},
        {"duplicate settings key", with_settings(R"("theme":"dark","theme":"light")"),
         "duplicate key \"theme\""},
        {"duplicate bounds key", with_bounds(kBounds + R"(,"maximized":true,"x":1)"),
         "duplicate key \"x\""},
        {"duplicate key in unknown object", R"({"accounts":[],"extra":{"k":1,"k":2}})",
         "duplicate key \"k\""},
        {"string for boolean", with_settings(R"("close_to_tray":"true")"), "close_to_tray"},
        {"number for boolean", with_account(R"(,"auto_wake":1)"), "auto_wake"},
        {"null for boolean", with_settings(R"("sidebar_collapsed":null)"), "sidebar_collapsed"},
        {"float for unsigned", with_settings(R"("auto_sleep_minutes":15.0)"), "auto_sleep_minutes"},
        {"exponent for unsigned", with_settings(R"("keep_alive_hours":1e1)"), "keep_alive_hours"},
        {"string for unsigned", with_settings(R"("auto_sleep_minutes":"15")"),
         "auto_sleep_minutes"},
        {"unsigned above 32 bits", with_settings(R"("auto_sleep_minutes":4294967296)"),
         "out of range"},
        {"unsigned above 64 bits", with_settings(R"("keep_alive_hours":99999999999999999999)"),
         "keep_alive_hours"},
        {"negative unsigned", with_settings(R"("keep_alive_hours":-1)"), "out of range"},
        {"negative width", with_bounds(R"("x":0,"y":0,"width":-800,"height":600,"maximized":true)"),
         "width\" is out of range"},
        {"height too large",
         with_bounds(R"("x":0,"y":0,"width":800,"height":4294967296,"maximized":true)"),
         "height\" is out of range"},
        {"x above int32",
         with_bounds(R"("x":2147483648,"y":0,"width":800,"height":600,"maximized":true)"),
         "x\" is out of range"},
        {"y below int32",
         with_bounds(R"("x":0,"y":-2147483649,"width":800,"height":600,"maximized":true)"),
         "y\" is out of range"},
        {"float for signed",
         with_bounds(R"("x":0.5,"y":0,"width":800,"height":600,"maximized":true)"),
         "window_bounds.x\" must be an integer"},
        {"missing accounts", "{}", "missing \"accounts\""},
        {"missing accounts with settings", R"({"settings":{}})", "missing \"accounts\""},
        {"null accounts", R"({"accounts":null})", "accounts"},
        {"accounts as object", R"({"accounts":{}})", "accounts"},
        {"account as string", R"({"accounts":["a"]})", "accounts[0]"},
        {"missing id", R"({"accounts":[{"name":"b"}]})", "missing \"accounts[0].id\""},
        {"missing name in second account", R"({"accounts":[{"id":"a","name":"b"},{"id":"c"}]})",
         "missing \"accounts[1].name\""},
        {"null id", R"({"accounts":[{"id":null,"name":"b"}]})", "id"},
        {"number name", R"({"accounts":[{"id":"a","name":7}]})", "name"},
        {"null color", with_account(R"(,"color":null)"), "color"},
        {"null theme", with_settings(R"("theme":null)"), "theme"},
        {"number active id", R"({"active_account_id":1,"accounts":[]})", "active_account_id"},
        {"bounds missing maximized", with_bounds(kBounds),
         "missing \"settings.window_bounds.maximized\""},
        {"bounds missing x", with_bounds(R"("y":0,"width":800,"height":600,"maximized":true)"),
         "missing \"settings.window_bounds.x\""},
        {"empty bounds", with_bounds(""), "missing"},
        {"bounds as array", with_settings(R"("window_bounds":[0,0,800,600,false])"),
         "window_bounds"},
        {"null maximized", with_bounds(kBounds + R"(,"maximized":null)"), "maximized"},
        {"unknown proxy kind", with_account(R"(,"proxy":{"kind":"ftp"})"), "unknown proxy kind"},
        {"proxy kind in upper case", with_account(R"(,"proxy":{"kind":"HTTP"})"),
         "unknown proxy kind"},
        {"empty proxy kind", with_account(R"(,"proxy":{"kind":""})"), "unknown proxy kind"},
        {"null proxy kind", with_account(R"(,"proxy":{"kind":null})"), "kind"},
        {"port as number", with_account(R"(,"proxy":{"kind":"http","host":"h","port":8080})"),
         "port\" must be a string"},
        {"null host", with_account(R"(,"proxy":{"host":null})"), "host"},
        {"number username", with_account(R"(,"proxy":{"username":1})"), "username"},
        {"boolean password", with_account(R"(,"proxy":{"password":false})"), "password"},
        {"null proxy", with_account(R"(,"proxy":null)"), "proxy"},
        {"null settings", R"({"accounts":[],"settings":null})", "settings"},
        {"settings as array", R"({"accounts":[],"settings":[]})", "settings"},
        {"trailing text", R"({"accounts":[]} x)", "after the root"},
        {"second root object", R"({"accounts":[]}{})", "after the root"},
        {"trailing NUL byte", std::string(R"({"accounts":[]})") + '\0', "NUL byte"},
        {"text hidden behind a NUL byte", std::string(R"({"accounts":[]})") + '\0' + "x",
         "NUL byte"},
        {"NUL byte inside a string", with_account(std::string(",\"color\":\"a") + '\0' + "\""),
         "NUL byte"},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         R"({"accounts":[]})",
         "byte-order mark"},
        {"root array", "[]", "not an object"},
        {"root string", R"("accounts")", "not an object"},
        {"root null", "null", "not an object"},
        {"empty text", "", "not valid JSON"},
        {"only white space", " \n ", "not valid JSON"},
        {"unterminated", R"({"accounts":[)", "not valid JSON"},
        {"trailing comma", R"({"accounts":[],})", "not valid JSON"},
        {"comment", "{\"accounts\":[] // note\n}", "not valid JSON"},
        {"single quotes", "{'accounts':[]}", "not valid JSON"},
        {"invalid UTF-8 in a string", with_account(",\"color\":\"\xff\""), "not valid JSON"},
        {"lone surrogate escape", with_account(R"(,"color":"\ud800")"), "not valid JSON"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config_json(c.text);
        // ASSERT, as error() is read next and has no meaning for a text that was accepted. A wrong
        // message only fails its own row and the loop goes on.
        ASSERT_FALSE(parsed.ok()) << c.label;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
            << c.label << ": " << parsed.error();
    }
}

// ------------------------------------------------------------- accepted

struct AcceptCase {
    const char* label;
    std::string text;
    // Builds the expected config when the row is checked, which lets each row keep its few edits
    // beside its text.
    std::function<AppConfig()> expected;
};

// The counterpart of with_account(""): the same id "a" and name "b", everything else at its
// default. The edit runs before the account is copied into the list.
AppConfig one_account(const std::function<void(AccountProfile&)>& edit = {}) {
    AppConfig config;
    AccountProfile account;
    account.id = "a";
    account.name = "b";
    // The default argument is an empty std::function, and calling one throws.
    if (edit) {
        edit(account);
    }
    config.accounts.push_back(account);
    return config;
}

TEST(ConfigJson, AcceptsValidVariants) {
    const AcceptCase cases[] = {
        {"only required keys", R"({"accounts":[{"id":"a","name":"b"}]})",
         [] { return one_account(); }},
        {"empty account list", R"({"accounts":[]})", [] { return AppConfig{}; }},
        {"unknown keys at every level",
         R"({"version":3,"accounts":[{"id":"a","name":"b","nickname":"x",
            "proxy":{"kind":"socks5","note":[1,{"a":null}]}}],
            "settings":{"future":{"deep":true},"window_bounds":{"x":1,"y":2,"width":3,
            "height":4,"maximized":true,"monitor":"DP-1"}},"extra":null})",
         [] {
             // The unknown keys "version", "nickname", "note", "future", "monitor" and "extra"
             // leave no mark on the expected config.
             AppConfig c = one_account([](AccountProfile& a) { a.proxy.kind = ProxyKind::Socks5; });
             // Four different numbers, so two swapped fields would be noticed.
             c.settings.window_bounds = WindowBounds{1, 2, 3, 4, true};
             return c;
         }},
        {"null for every nullable key",
         R"({"active_account_id":null,"accounts":[{"id":"a","name":"b","folder_name":null,
            "proxy":{"username":null,"password":null},"backup_dir":null,"last_backup_at":null}],
            "settings":{"default_backup_dir":null,"window_bounds":null}})",
         [] { return one_account(); }},
        {"partial settings keep other defaults",
         R"({"accounts":[],"settings":{"theme":"dark","keep_alive_hours":0}})",
         [] {
             AppConfig c;
             c.settings.theme = "dark";
             // Zero is a value of its own and must not be taken for "not set", which would bring
             // back the default.
             c.settings.keep_alive_hours = 0;
             return c;
         }},
        {"keys in any order",
         R"({"settings":{"window_bounds":{"maximized":false,"height":600,"width":800,"y":-5,
            "x":-10},"language":"en"},"accounts":[{"last_backup_at":"t","proxy":{"password":"p",
            "port":"1080","host":"h","kind":"http"},"name":"b","color":"#FF9F0A","id":"a"}],
            "active_account_id":"a"})",
         [] {
             AppConfig c = one_account([](AccountProfile& a) {
                 a.last_backup_at = "t";
                 a.color = "#FF9F0A";
                 a.proxy.kind = ProxyKind::Http;
                 a.proxy.host = "h";
                 a.proxy.port = "1080";
                 a.proxy.password = "p";
             });
             c.active_account_id = "a";
             c.settings.language = "en";
             // The text gives height before width and y before x, so this holds only if values are
             // matched by key and not by position.
             c.settings.window_bounds = WindowBounds{-10, -5, 800, 600, false};
             return c;
         }},
        {"white space around the root", "\r\n\t {\"accounts\":[]} \n\t\r ",
         [] { return AppConfig{}; }},
        {"range limits",
         R"({"accounts":[],"settings":{"auto_sleep_minutes":4294967295,"keep_alive_hours":0,
            "window_bounds":{"x":-2147483648,"y":2147483647,"width":0,"height":4294967295,
            "maximized":true}}})",
         [] {
             AppConfig c;
             c.settings.auto_sleep_minutes = 4294967295u;
             c.settings.keep_alive_hours = 0;
             // Each limit is the last accepted value before one the reject table refuses. A width
             // of 0 is in range as well.
             c.settings.window_bounds = WindowBounds{INT32_MIN, INT32_MAX, 0, 4294967295u, true};
             return c;
         }},
        {"negative zero is zero", with_settings(R"("auto_sleep_minutes":-0)"),
         [] {
             AppConfig c;
             // The default is 15, so a 0 here proves that "-0" was read and not skipped. The range
             // check has to go by value: -1 is refused, a minus sign alone is not.
             c.settings.auto_sleep_minutes = 0;
             return c;
         }},
        {"theme and language texts are kept as written",
         with_settings(R"("theme":"sepia","language":"fr")"),
         [] {
             AppConfig c;
             // The parser does not check these texts against a list, in contrast to the proxy
             // kind, where an unknown word is an error.
             c.settings.theme = "sepia";
             c.settings.language = "fr";
             return c;
         }},
        {"escapes decode to UTF-8",
         R"({"accounts":[{"id":"a","name":"\u00e9\ud83d\ude00\t\"\\\/"}]})",
         [] { return one_account([](AccountProfile& a) { a.name = "é😀\t\"\\/"; }); }},
        {"inactive proxy fields are kept",
         with_account(R"(,"proxy":{"kind":"none","host":"h","port":"1","username":"u"})"),
         [] {
             // The kind stays None, yet the other fields survive, so a proxy that is switched off
             // can be switched on again without typing it anew.
             return one_account([](AccountProfile& a) {
                 a.proxy.host = "h";
                 a.proxy.port = "1";
                 a.proxy.username = "u";
             });
         }},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config_json(c.text);
        ASSERT_TRUE(parsed.ok()) << c.label << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected()) << c.label;
    }
}

// Spells the defaults out. The table above compares with default-built structs, so a default
// changed in the struct would pass there and fail here.
TEST(ConfigJson, MissingAccountFieldsTakeDefaults) {
    auto parsed = parse_config_json(R"({"accounts":[{"id":"a","name":"b"}]})");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const AccountProfile& a = parsed->accounts.at(0);
    EXPECT_EQ(a.color, "#0A84FF");
    EXPECT_EQ(a.proxy.kind, ProxyKind::None);
    EXPECT_FALSE(is_proxy_active(a.proxy));
    EXPECT_FALSE(a.folder_name.has_value());
    // The parser does not make the first account active by itself.
    EXPECT_FALSE(parsed->active_account_id.has_value());
    EXPECT_EQ(parsed->settings.auto_sleep_minutes, 15u);
    EXPECT_TRUE(parsed->settings.close_to_tray);
}

// Ids made by new_account are random, so a golden file cannot serve here and the round trip is the
// check. Nine accounts go one past the eight palette colours.
TEST(ConfigJson, WrittenFormReadsBackForAnyAccountCount) {
    for (size_t n : {0u, 1u, 9u}) {
        AppConfig config;
        for (size_t i = 0; i < n; ++i) {
            config.accounts.push_back(new_account("Nhóm " + std::to_string(i), i));
        }
        // back() on an empty vector is undefined, and with no accounts there is no id to point at.
        if (n > 0) {
            config.active_account_id = config.accounts.back().id;
        }
        std::string text = config_to_json(config);
        // The text ends with the closing brace, without a newline.
        EXPECT_FALSE(text.ends_with("\n"));
        auto parsed = parse_config_json(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(*parsed, config);
    }
}

}  // namespace
}  // namespace lumaret::config
