/*
 * Checks the rules of the configuration model that need no file: how workspace names become folder
 * names, how colours, ids and defaults are chosen, and when a proxy counts as active, faulty or
 * changed. Most tests are tables of an input and its exact result, with the input printed on
 * failure. The folder tests build on each other: sanitising first, then the cut to a byte limit,
 * then how an account picks the name that ends up in its profile path. The proxy tests go from
 * judging single fields to merging an edited form with the stored settings.
 */
#include "config/model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace lumaret::config {
namespace {

// Both sides are std::string because an input may contain a NUL byte.
struct FolderCase {
    std::string in;
    std::string out;
};

// The rows fix the order of the steps. Forbidden characters become "_" first, then white space and
// dots are trimmed from both ends, and only then is the result compared with the device names:
// "Aux " is trimmed to "Aux" and so becomes "Workspace_Aux". If nothing is left, as with "...",
// the name is "Workspace". U+0085 counts as white space in Unicode but is replaced as a control
// character, because replacing comes before trimming.
TEST(ConfigModel, SanitizeFolderName) {
    // The row with "a\0b" gives the length 3, since a std::string built from a plain literal would
    // stop at the NUL.
    const FolderCase cases[] = {
        {"Work: Sales/2024", "Work_ Sales_2024"},
        {" ..Team.. ", "Team"},
        {"...", "Workspace"},
        {"con", "Workspace_con"},
        {"Com1.backup", "Workspace_Com1.backup"},
        {"CONSOLE", "CONSOLE"},
        {"", "Workspace"},
        {"   ", "Workspace"},
        {" . . ", "Workspace"},
        // All nine reserved punctuation characters.
        {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
        // Control characters are replaced before trimming, so they stay as "_".
        {"\tTab\n", "_Tab_"},
        {std::string("a\0b", 3), "a_b"},
        {"x\x1f\x7fy", "x__y"},
        // C1 controls are single code points of two bytes each.
        {"Nhà\u0085Tôi", "Nhà_Tôi"},
        {"a\u0080\u009fb", "a__b"},
        // U+00A0 is not a control character; it is white space and only trimmed.
        {"\u00a0Trang\u00a0chủ\u00a0", "Trang\u00a0chủ"},
        {"\u3000Nhóm\u2003", "Nhóm"},
        {"\u2028. Nhóm .\u2029", "Nhóm"},
        {"Công việc", "Công việc"},
        {"日本語/テスト", "日本語_テスト"},
        {"😀:", "😀_"},
        // Device names: only the part before the first dot, in any case.
        {"nul.txt.bak", "Workspace_nul.txt.bak"},
        {"lpt9", "Workspace_lpt9"},
        {"Aux ", "Workspace_Aux"},
        {"CON.", "Workspace_CON"},
        {"prn.", "Workspace_prn"},
        {"LPT0", "LPT0"},
        {"COM10", "COM10"},
        {"ACON", "ACON"},
        {"my.con", "my.con"},
        // A stray invalid byte becomes U+FFFD rather than breaking the name.
        {"a\xff", "a\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_folder_name(c.in), c.out) << "input: " << c.in;
    }
}

// As long a workspace name as the sidebar's form lets through: 120
// characters, most of them three bytes of UTF-8.
std::string long_vietnamese_name() {
    // One round of the loop adds twelve letters of three bytes and four spaces: 40 bytes, 16
    // characters. Seven rounds give 280 bytes, and the tail adds six letters, a space and the
    // digit, 20 bytes, for 300 bytes in 120 characters. This holds for precomposed letters; saving
    // this source in decomposed form would break the size check in the test below.
    std::string name;
    for (int i = 0; i < 7; ++i) {
        name += "Ỗộổ Ấẩậ Ừữự Ểễệ ";
    }
    return name + "Ỗộổ Ấẩậ8";
}

// The limit is 255 bytes, not characters. After 252 letters "a" the three bytes of "ệ" end exactly
// at 255 and stay; after 253 they would reach 256, so the whole letter goes and 253 bytes remain.
// The prefix counts towards the limit too: "Workspace_" is 10 bytes and "con." is 4, which leaves
// room for 241 of the 300 letters.
TEST(ConfigModel, LongFolderNamesAreCutOnACharacterBoundary) {
    // Leaves five bytes up to the limit. In the two rows that use it they are filled by spaces and
    // a dot, so the cut ends in characters that must be trimmed, back to these 250.
    const std::string a250(250, 'a');
    const FolderCase cases[] = {
        {std::string(300, 'a'), std::string(255, 'a')},
        {std::string(255, 'a'), std::string(255, 'a')},
        // "ệ" is three bytes: it fits whole or not at all.
        {std::string(252, 'a') + "ệ", std::string(252, 'a') + "ệ"},
        {std::string(253, 'a') + "ệ", std::string(253, 'a')},
        {std::string(254, 'a') + "ệb", std::string(254, 'a')},
        // What the cut leaves at the end goes, as at the ends of any name.
        {a250 + "   . bbbbbbbbbb", a250},
        {a250 + " \u3000.bbbbbbbbbb", a250},
        {std::string(252, 'a') + "\u3000b", std::string(252, 'a')},
        // A cut that leaves a device name still gets the prefix.
        {"COM1" + std::string(300, ' ') + "x", "Workspace_COM1"},
        {"con." + std::string(300, 'a'), "Workspace_con." + std::string(241, 'a')},
        {std::string(60000, 'x'), std::string(255, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_folder_name(c.in), c.out) << "input of " << c.in.size() << " bytes";
    }

    const std::string name = long_vietnamese_name();
    ASSERT_EQ(name.size(), 300u);
    const std::string folder = sanitize_folder_name(name);
    EXPECT_LE(folder.size(), kMaxFolderNameBytes);
    // Dropping a split three-byte letter costs at most two bytes. For this name the cut falls at
    // 253, as the next letter would end at 256.
    EXPECT_GT(folder.size(), kMaxFolderNameBytes - 4);
    // The name holds nothing to replace, so the folder must be a plain prefix of it.
    EXPECT_EQ(name.substr(0, folder.size()), folder);
    // account_folder sanitises a stored folder name again, so a second pass must change nothing;
    // otherwise an account would move to another folder.
    EXPECT_EQ(sanitize_folder_name(folder), folder);
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_folder_name(c.out), c.out) << "output of " << c.out.size() << " bytes";
    }
}

// A name within the limit comes back untouched, even with a dot and a space at its end; trimming
// follows only a cut. "Sales team" cut to 6 bytes is "Sales " and is trimmed to "Sales". "Đ" takes
// two bytes and "ộ" three, so limits 2 and 3 both leave "Đ". At limit 1 nothing is left and the
// fallback name is returned whole.
TEST(ConfigModel, FitFolderNameLeavesWhatFits) {
    EXPECT_EQ(fit_folder_name("Sales. ", 7), "Sales. ");
    EXPECT_EQ(fit_folder_name("Sales team", 6), "Sales");
    EXPECT_EQ(fit_folder_name("Đội bán hàng", 3), "Đ");
    EXPECT_EQ(fit_folder_name("Đội bán hàng", 2), "Đ");
    EXPECT_EQ(fit_folder_name("Đội bán hàng", 1), "Workspace");
}

// The display name serves while folder_name is unset. Either one is sanitised on use, so a folder
// name edited by hand in the file cannot bring a device name into the path.
TEST(ConfigModel, AccountFolderPrefersFolderName) {
    AccountProfile account;
    account.name = "Sales: EU";
    EXPECT_EQ(account_folder(account), "Sales_ EU");
    account.folder_name = "  con  ";
    EXPECT_EQ(account_folder(account), "Workspace_con");
    EXPECT_EQ(profile_dir("/data", account), std::filesystem::path("/data/profiles/Workspace_con"));
}

// Lower-casing by ASCII rules would leave "Đ" and "À" as they are.
TEST(ConfigModel, FoldCaseIsUnicodeLowerCase) {
    EXPECT_EQ(fold_case("ĐÀO Sales"), "đào sales");
    EXPECT_EQ(fold_case("Workspace 1"), fold_case("WORKSPACE 1"));
}

// 13 leaves 5 modulo 8. SIZE_MAX is one less than a power of two, so it leaves 7 and gives the
// same colour as index 7.
TEST(ConfigModel, PaletteIndexWrapsModuloEight) {
    EXPECT_EQ(palette_color(0), "#0A84FF");
    EXPECT_EQ(palette_color(7), "#30B0C7");
    EXPECT_EQ(palette_color(8), "#0A84FF");
    EXPECT_EQ(palette_color(13), "#FF3B30");
    EXPECT_EQ(palette_color(SIZE_MAX), "#30B0C7");
}

TEST(ConfigModel, ProxyKindNames) {
    for (ProxyKind kind : {ProxyKind::None, ProxyKind::Http, ProxyKind::Socks5}) {
        EXPECT_EQ(parse_proxy_kind(proxy_kind_name(kind)), kind);
    }
    EXPECT_EQ(proxy_kind_name(ProxyKind::Socks5), "socks5");
    // The match is exact: no trimming, no folding of case and no near names.
    for (const char* bad : {"", "HTTP", "socks", "socks4", " http", "https"}) {
        EXPECT_FALSE(parse_proxy_kind(bad).has_value()) << bad;
    }
}

// An empty string passes, so the callers check the length of 12 as well.
bool is_lower_hex(const std::string& s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

TEST(ConfigModel, NewAccountRecord) {
    // Index 9 wraps to 1, the second palette colour.
    AccountProfile account = new_account("Work: Sales", 9);
    EXPECT_EQ(account.id.size(), 12u);
    EXPECT_TRUE(is_lower_hex(account.id)) << account.id;
    EXPECT_EQ(account.name, "Work: Sales");
    EXPECT_EQ(account.folder_name, "Work_ Sales");
    EXPECT_EQ(account.color, "#32ADE6");
    EXPECT_EQ(account.proxy, ProxySettings{});
    EXPECT_EQ(account.proxy.kind, ProxyKind::None);
    EXPECT_FALSE(account.auto_wake);
    EXPECT_FALSE(account.backup_dir.has_value());
    EXPECT_FALSE(account.last_backup_at.has_value());
}

// Twelve hexadecimal digits allow 16^12 ids, about 2.8e14. Among 500 ids there are 124,750 pairs,
// so with evenly spread ids a chance repeat is rarer than one run in a billion.
TEST(ConfigModel, NewAccountIdsAreRandom) {
    std::set<std::string> ids;
    std::set<char> digits;
    for (int i = 0; i < 500; ++i) {
        std::string id = new_account("x", 0).id;
        ASSERT_EQ(id.size(), 12u);
        ASSERT_TRUE(is_lower_hex(id)) << id;
        ids.insert(id);
        digits.insert(id.begin(), id.end());
    }
    EXPECT_EQ(ids.size(), 500u);
    // Every hexadecimal digit turns up somewhere in 6000 random digits.
    EXPECT_EQ(digits.size(), 16u);
}

TEST(ConfigModel, DefaultConfig) {
    AppConfig config = default_config();
    ASSERT_EQ(config.accounts.size(), 1u);
    const AccountProfile& account = config.accounts.front();
    EXPECT_EQ(account.name, "Workspace 1");
    EXPECT_EQ(account.folder_name, "Workspace 1");
    EXPECT_EQ(account.color, "#0A84FF");
    // The id is random, so it is compared with the account's own and not with a constant.
    EXPECT_EQ(config.active_account_id, account.id);

    const AppSettings& s = config.settings;
    EXPECT_FALSE(s.sidebar_collapsed);
    EXPECT_TRUE(s.notifications_enabled);
    EXPECT_FALSE(s.notify_when_active);
    EXPECT_EQ(s.auto_sleep_minutes, 15u);
    EXPECT_TRUE(s.low_memory_background);
    EXPECT_EQ(s.theme, "auto");
    EXPECT_EQ(s.language, "auto");
    EXPECT_TRUE(s.shortcuts_enabled);
    EXPECT_FALSE(s.default_backup_dir.has_value());
    EXPECT_FALSE(s.auto_backup_on_exit);
    EXPECT_TRUE(s.close_to_tray);
    EXPECT_EQ(s.keep_alive_hours, 12u);
    EXPECT_FALSE(s.stable_user_agent);
    EXPECT_FALSE(s.window_bounds.has_value());

    // A second call makes a new id, so default_config() must be called once and its result kept,
    // not called again to look something up.
    EXPECT_NE(default_config().active_account_id, config.active_account_id);
}

struct ProxyCase {
    ProxyKind kind;
    std::string host;
    std::string port;
    bool active;
};

// Active means a kind other than None with a host and a port that are not blank by Unicode rules,
// so U+00A0 or U+3000 alone counts as blank. Whether the port is a usable number is left to
// proxy_problem.
TEST(ConfigModel, IsProxyActive) {
    const ProxyCase cases[] = {
        {ProxyKind::Http, "proxy.local", "8080", true},
        {ProxyKind::Socks5, "127.0.0.1", "1080", true},
        {ProxyKind::None, "proxy.local", "8080", false},
        {ProxyKind::Http, "   ", "8080", false},
        {ProxyKind::Http, "", "8080", false},
        {ProxyKind::Http, "proxy.local", "", false},
        {ProxyKind::Socks5, "proxy.local", " \t ", false},
        {ProxyKind::Http, "\u00a0\u3000", "8080", false},
        {ProxyKind::Http, "proxy.local", "\u2003", false},
        {ProxyKind::Http, " h ", " 1 ", true},
        // A zero-width space is a character, not white space.
        {ProxyKind::Http, "\u200b", "1", true},
    };
    for (const auto& c : cases) {
        ProxySettings proxy;
        proxy.kind = c.kind;
        proxy.host = c.host;
        proxy.port = c.port;
        // Set in each row to show that credentials alone do not make a proxy active.
        proxy.username = "user";
        proxy.password = "secret";
        EXPECT_EQ(is_proxy_active(proxy), c.active)
            << proxy_kind_name(c.kind) << " [" << c.host << "] [" << c.port << "]";
    }
}

// With kind None the fields are not judged, so empty ones are no problem. Otherwise the host must
// not be blank, and the port must be a whole number from 1 to 65535, with blanks around it allowed
// but not inside: " 1 " passes and "8 0" does not. No row has both faults at once, so which is
// named first is not fixed here.
TEST(ConfigModel, AProxyWithoutAHostOrWithABadPortIsNamedForWhatIsWrong) {
    using P = std::optional<ProxyProblem>;
    struct Case {
        ProxyKind kind;
        const char* host;
        const char* port;
        P problem;
    };
    const Case cases[] = {
        {ProxyKind::None, "", "", std::nullopt},
        {ProxyKind::Http, "proxy.local", "8080", std::nullopt},
        {ProxyKind::Socks5, " 127.0.0.1 ", " 1 ", std::nullopt},
        {ProxyKind::Http, "h", "65535", std::nullopt},
        {ProxyKind::Http, "", "8080", ProxyProblem::MissingHost},
        {ProxyKind::Socks5, " \t", "1080", ProxyProblem::MissingHost},
        {ProxyKind::Http, "h", "", ProxyProblem::BadPort},
        {ProxyKind::Http, "h", "0", ProxyProblem::BadPort},
        {ProxyKind::Http, "h", "65536", ProxyProblem::BadPort},
        {ProxyKind::Http, "h", "99999999999", ProxyProblem::BadPort},
        {ProxyKind::Socks5, "h", "-1", ProxyProblem::BadPort},
        {ProxyKind::Socks5, "h", "80a", ProxyProblem::BadPort},
        {ProxyKind::Socks5, "h", "8 0", ProxyProblem::BadPort},
    };
    for (const auto& c : cases) {
        ProxySettings proxy;
        proxy.kind = c.kind;
        proxy.host = c.host;
        proxy.port = c.port;
        EXPECT_EQ(proxy_problem(proxy), c.problem)
            << proxy_kind_name(c.kind) << " [" << c.host << "] [" << c.port << "]";
    }
}

// An unset password in the edited form means that it was not touched, so a locked password is
// carried over. Any password that is set, even an empty one, counts as new and removes the locked
// one. A plain password is not carried over: when the form sends none, none is stored.
TEST(ConfigModel, EditedProxyKeepsALockedPasswordUnlessANewOneComes) {
    const std::string blob = "dpapi:a50102";
    const ProxySettings locked{ProxyKind::Http, "proxy.local", "8080", "me", std::nullopt, blob};
    // The last field is left out, so plain and none have no locked password.
    const ProxySettings plain{ProxyKind::Http, "proxy.local", "8080", "me", "pw"};
    const ProxySettings none{ProxyKind::Http, "proxy.local", "8080", "me", std::nullopt};
    // Takes the settings by value, so the three constants above stay as they are for the other
    // rows.
    auto with = [](ProxySettings p, auto change) {
        change(p);
        return p;
    };
    struct Case {
        const char* what;
        ProxySettings before;
        ProxySettings edited;  // as the form sends it: never a locked password
        ProxySettings stored;
    };
    const Case cases[] = {
        {"unchanged form keeps it", locked, none, locked},
        {"other fields change, it stays", locked,
         with(none,
              [](ProxySettings& p) {
                  p.host = "other";
                  p.username = "you";
              }),
         with(locked,
              [](ProxySettings& p) {
                  p.host = "other";
                  p.username = "you";
              })},
        {"kind none keeps it for later", locked,
         with(none, [](ProxySettings& p) { p.kind = ProxyKind::None; }),
         with(locked, [](ProxySettings& p) { p.kind = ProxyKind::None; })},
        {"a new password replaces it", locked, plain, plain},
        {"an empty password replaces it", locked,
         with(none, [](ProxySettings& p) { p.password = ""; }),
         with(none, [](ProxySettings& p) { p.password = ""; })},
        {"a plain password is the form's to change", plain, none, none},
        {"nothing locked, nothing added", none, plain, plain},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(edited_proxy(c.before, c.edited), c.stored) << c.what;
    }
    // Saving the form unchanged is no change of proxy (no view restart).
    EXPECT_TRUE(edited_proxy(locked, none) == locked);
}

}  // namespace
}  // namespace lumaret::config
