/*
 * Tests load_config against a real temporary folder: a test puts a config file there, or none,
 * loads it, and compares the resulting AppConfig, the LoadReport and the bytes left on disk. The
 * fixture holds the folder, a fake key protection and a fake sleeper, so one test can load several
 * times over the same state. Many checks read the file again with parse_config_json, which gives
 * what is stored without the repairs and the opening of passwords that load_config adds. Two
 * questions come back throughout: whether loading rewrote the file, and whether content it could
 * not use is still on disk.
 */
#include "config/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <tuple>

#include "config/json.h"
#include "config/storage.h"
#include "fakes/fakes.h"

namespace lumaret::config {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeDataProtection;
using lumaret::testing::FakeSleeper;
using lumaret::testing::golden_dir;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;

// A drawn id cannot be compared with a fixed text, so its form is checked instead: exactly 12
// characters from 0-9 and a-f. "0a1b2c3d4e5f" passes; the same in upper case, or one digit short,
// does not.
bool is_lower_hex_id(const std::string& id) {
    if (id.size() != 12) {
        return false;
    }
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

class LoadConfig : public ::testing::Test {
  protected:
    fs::path file() const { return dir_ / kConfigFile; }
    AppConfig load() { return load_config(dir_.path(), protection_, sleeper_); }
    AppConfig load_as(platform::DataProtection& protection) {
        return load_config(dir_.path(), protection, sleeper_);
    }
    // Lists the top level only, as a set because directory order is unspecified. Comparing the
    // whole set also catches files that should not be there, such as a temporary file left behind
    // by a save.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            names.insert(e.path().filename().string());
        }
        return names;
    }
    // The defaults of a fresh installation, whatever id they drew.
    static void expect_defaults(const AppConfig& config) {
        // A failed ASSERT returns from this helper alone, and the calling test goes on. It has to
        // come first, as accounts[0] below would be out of range on an empty list.
        ASSERT_EQ(config.accounts.size(), 1u);
        const AccountProfile& a = config.accounts[0];
        EXPECT_EQ(a.name, "Workspace 1");
        EXPECT_EQ(a.folder_name, "Workspace 1");
        EXPECT_EQ(a.color, "#0A84FF");
        EXPECT_TRUE(is_lower_hex_id(a.id)) << a.id;
        EXPECT_EQ(config.active_account_id, a.id);
        EXPECT_EQ(config.settings, AppSettings{});
    }

    TempDir dir_;
    // The number tells one user's key from another's: what this instance protects,
    // FakeDataProtection(2) cannot open.
    FakeDataProtection protection_{1};
    FakeSleeper sleeper_;
};

TEST_F(LoadConfig, AbsentFileGivesDefaultsSavedAtOnce) {
    AppConfig config = load();
    expect_defaults(config);
    ASSERT_TRUE(fs::is_regular_file(file()));
    Result<AppConfig> stored = parse_config_json(read_file(file()));
    ASSERT_TRUE(stored) << stored.error();
    // Equality includes the drawn id, so the file holds the very id this run uses. Without the
    // save the next start would have to draw another one.
    EXPECT_EQ(*stored, config);
    EXPECT_EQ(entries(), (std::set<std::string>{kConfigFile}));
    EXPECT_TRUE(sleeper_.pauses.empty());

    // The next start reads what was saved.
    EXPECT_EQ(load(), config);
}

TEST_F(LoadConfig, AbsentDataFolderIsCreatedBySave) {
    fs::path nested = dir_ / "not" / "yet";
    AppConfig config = load_config(nested, protection_, sleeper_);
    expect_defaults(config);
    EXPECT_TRUE(fs::is_regular_file(nested / kConfigFile));
}

// An empty list is valid content, unlike the corrupt files below, so the file is neither copied
// nor rewritten. The stored active id "gone" names no account and gives way to the id of the new
// one, which after this load exists in memory only.
TEST_F(LoadConfig, EmptyAccountListGetsWorkspaceOneWithoutASave) {
    const std::string text = R"({"active_account_id": "gone", "accounts": []})";
    write_file(file(), text);
    AppConfig config = load();
    expect_defaults(config);
    EXPECT_EQ(read_file(file()), text);
    EXPECT_EQ(entries(), (std::set<std::string>{kConfigFile}));
}

// Each case ends on the first account, in the spelling its entry has: the upper-case
// "AAAAAAAAAAAA" must not be carried over into active_account_id.
TEST_F(LoadConfig, UnknownOrMissingActiveIdFallsBackToTheFirstAccount) {
    const std::vector<std::pair<const char*, std::string>> actives = {
        {"unknown", R"("active_account_id": "zzzzzzzzzzzz",)"},
        {"null", R"("active_account_id": null,)"},
        {"missing", ""},
        {"differs only in case", R"("active_account_id": "AAAAAAAAAAAA",)"},
    };
    for (const auto& [what, member] : actives) {
        SCOPED_TRACE(what);
        // Both entries carry a folder_name. Without one the load would fill it in and save, and
        // the byte comparison at the end would fail for a reason that has nothing to do with the
        // active id.
        const std::string text = "{" + member + R"( "accounts": [
            {"id": "aaaaaaaaaaaa", "name": "Work", "folder_name": "Work"},
            {"id": "bbbbbbbbbbbb", "name": "Home", "folder_name": "Home"}]})";
        write_file(file(), text);
        AppConfig config = load();
        ASSERT_EQ(config.accounts.size(), 2u);
        EXPECT_EQ(config.active_account_id, "aaaaaaaaaaaa");
        EXPECT_EQ(config.accounts[0].name, "Work");
        EXPECT_EQ(config.accounts[1].name, "Home");
        EXPECT_EQ(read_file(file()), text) << "a fallback alone is not saved";
    }
}

TEST_F(LoadConfig, KnownActiveIdIsKept) {
    write_file(file(), R"({"active_account_id": "bbbbbbbbbbbb", "accounts": [
        {"id": "aaaaaaaaaaaa", "name": "Work", "folder_name": "Work"},
        {"id": "bbbbbbbbbbbb", "name": "Home", "folder_name": "Home"}]})");
    EXPECT_EQ(load().active_account_id, "bbbbbbbbbbbb");
}

// Entries without folder_name go with profile folders named by account id. Loading takes a folder
// name from each account's name, moves profiles/aaaaaaaaaaaa to profiles/Work, and has to save at
// once: with the old file the next start would look for folders that are gone.
TEST_F(LoadConfig, EarlierLayoutFoldersAreMovedAndTheNamesSaved) {
    const std::string text = R"({"active_account_id": "bbbbbbbbbbbb", "accounts": [
        {"id": "aaaaaaaaaaaa", "name": "Work"},
        {"id": "bbbbbbbbbbbb", "name": "Home", "color": "#34C759"}]})";
    write_file(file(), text);
    write_file(dir_ / "profiles" / "aaaaaaaaaaaa" / "marker", "a");
    write_file(dir_ / "profiles" / "bbbbbbbbbbbb" / "marker", "b");

    AppConfig config = load();
    ASSERT_EQ(config.accounts.size(), 2u);
    EXPECT_EQ(config.accounts[0].folder_name, "Work");
    EXPECT_EQ(config.accounts[1].folder_name, "Home");
    EXPECT_EQ(config.accounts[1].color, "#34C759");
    EXPECT_EQ(config.active_account_id, "bbbbbbbbbbbb");
    EXPECT_EQ(read_file(dir_ / "profiles" / "Work" / "marker"), "a");
    EXPECT_EQ(read_file(dir_ / "profiles" / "Home" / "marker"), "b");
    EXPECT_FALSE(fs::exists(dir_ / "profiles" / "aaaaaaaaaaaa"));
    EXPECT_FALSE(fs::exists(dir_ / "profiles" / "bbbbbbbbbbbb"));

    Result<AppConfig> stored = parse_config_json(read_file(file()));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, config);
    EXPECT_FALSE(fs::exists(dir_ / kConfigTempFile));
}

// No profile folder exists here, so the save comes from the filled-in names alone. Both accounts
// ask for "Sales"; the last entry gets the plain name and the first one "Sales (2)". Names handed
// out from the top would come out the other way round.
TEST_F(LoadConfig, FolderNamesFilledWithoutFoldersAreSavedToo) {
    write_file(file(), R"({"accounts": [{"id": "aaaaaaaaaaaa", "name": "Sales"},
                                        {"id": "bbbbbbbbbbbb", "name": "Sales"}]})");
    AppConfig config = load();
    ASSERT_EQ(config.accounts.size(), 2u);
    EXPECT_EQ(config.accounts[0].folder_name, "Sales (2)");
    EXPECT_EQ(config.accounts[1].folder_name, "Sales");
    Result<AppConfig> stored = parse_config_json(read_file(file()));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, config);
}

TEST_F(LoadConfig, CorruptFileIsSetAsideAndLeftInPlace) {
    // The texts fail in different ways: broken syntax, bytes before the JSON, a missing member, a
    // wrong type, text after the end. One bad member is enough to reject the whole file, so no
    // half-read account reaches the result.
    const std::vector<std::pair<const char*, std::string>> corrupt = {
        {"syntax", R"({"accounts": [)"},
        {"byte-order mark", "\xEF\xBB\xBF{\"accounts\": []}"},
        {"bounds without maximized",
         R"({"accounts": [], "settings": {"window_bounds": {"x": 1, "y": 2, "width": 3, "height": 4}}})"},
        {"account without id", R"({"accounts": [{"name": "Work"}]})"},
        {"port as a number",
         R"({"accounts": [{"id": "a", "name": "W", "proxy": {"kind": "http", "port": 8080}}]})"},
        {"trailing text", R"({"accounts": []} x)"},
    };
    for (const auto& [what, text] : corrupt) {
        SCOPED_TRACE(what);
        // The copy from the previous pass has to go. While its name is taken a new copy could not
        // get it, and the check on kConfigCorruptFile would fail.
        fs::remove(dir_ / kConfigCorruptFile);
        write_file(file(), text);
        // Folders of the real workspaces must survive the defaults.
        write_file(dir_ / "profiles" / "a" / "marker", "a");
        LoadReport report;
        AppConfig config = load_config(dir_.path(), protection_, sleeper_, &report);
        expect_defaults(config);
        EXPECT_EQ(report.kept_copy, kConfigCorruptFile);
        EXPECT_EQ(report.keep_in_place, std::nullopt);
        EXPECT_EQ(read_file(file()), text);
        EXPECT_EQ(read_file(dir_ / kConfigCorruptFile), text);
        EXPECT_EQ(entries(), (std::set<std::string>{kConfigFile, kConfigCorruptFile, "profiles"}));
        EXPECT_EQ(read_file(dir_ / "profiles" / "a" / "marker"), "a");
    }
}

TEST_F(LoadConfig, FileThatIsNotUtf8IsKeptAsideAndReported) {
    // The byte C3 opens a two-byte UTF-8 sequence and needs a byte from 80 to BF after it; 28 is
    // an ordinary "(". The JSON around it is well formed, so the encoding alone causes the
    // rejection.
    const std::string invalid_utf8 = "{\"accounts\": [{\"id\": \"a\", \"name\": \"\xC3\x28\"}]}";
    write_file(file(), invalid_utf8);
    LoadReport report;
    expect_defaults(load_config(dir_.path(), protection_, sleeper_, &report));
    EXPECT_EQ(report.kept_copy, kConfigCorruptFile);
    EXPECT_EQ(report.keep_in_place, std::nullopt);
    EXPECT_EQ(report.save_error, std::nullopt);
    EXPECT_EQ(read_file(dir_ / kConfigCorruptFile), invalid_utf8);
    EXPECT_EQ(read_file(file()), invalid_utf8) << "replaced only by a later save";
    EXPECT_EQ(entries(), (std::set<std::string>{kConfigFile, kConfigCorruptFile}));
}

TEST_F(LoadConfig, WhatIsNotARegularFileIsLeftAloneAndNothingIsWritten) {
    fs::create_directories(dir_ / "elsewhere");
    write_file(dir_ / "elsewhere" / "inside", "x");
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Reading through the link to /dev/zero would never come to an end, and a save through the
    // dangling link could create "nowhere", which the comparison of entries would show.
    const Case cases[] = {
        {"folder",
         [&] {
             fs::create_directory(file());
             write_file(file() / "inside", "x");
         }},
        // Opening it to read would wait for a writer for ever.
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
        {"link to a folder", [&] { fs::create_directory_symlink(dir_ / "elsewhere", file()); }},
        {"link to a device", [&] { fs::create_symlink("/dev/zero", file()); }},
        {"link to nothing", [&] { fs::create_symlink(dir_ / "nowhere", file()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // symlink_status looks at the link itself. Plain status would follow it and give the type
        // of the target, or "not found" for the dangling link, so a link replaced by something
        // else could go unnoticed.
        const fs::file_status before = fs::symlink_status(file());
        LoadReport report;
        expect_defaults(load_config(dir_.path(), protection_, sleeper_, &report));
        ASSERT_TRUE(report.keep_in_place.has_value());
        EXPECT_NE(report.keep_in_place->find(file().string()), std::string::npos)
            << *report.keep_in_place;
        EXPECT_EQ(report.kept_copy, std::nullopt);
        EXPECT_EQ(fs::symlink_status(file()).type(), before.type());
        EXPECT_EQ(entries(), (std::set<std::string>{kConfigFile, "elsewhere"}));
        EXPECT_EQ(read_file(dir_ / "elsewhere" / "inside"), "x");
        // Frees the name for the next case, whose make() needs it. remove_all deletes a symbolic
        // link and not what it points to, so "elsewhere" outlives the pass.
        fs::remove_all(file());
    }
}

TEST_F(LoadConfig, AFileThatCannotBeKeptAsideStaysInPlaceForTheRun) {
    const std::string broken = R"({"accounts": [}")";
    write_file(file(), broken);
    // Takes each name a copy could get, from 1 to kMaxKeptCopies inclusive, so the broken file has
    // nowhere to go.
    for (int n = 1; n <= kMaxKeptCopies; ++n) {
        write_file(dir_ / kept_copy_name(n), "older " + std::to_string(n));
    }
    LoadReport report;
    expect_defaults(load_config(dir_.path(), protection_, sleeper_, &report));
    EXPECT_EQ(report.kept_copy, std::nullopt);
    ASSERT_TRUE(report.keep_in_place.has_value());
    EXPECT_NE(report.keep_in_place->find("could not be kept aside"), std::string::npos)
        << *report.keep_in_place;
    EXPECT_EQ(read_file(file()), broken);
    EXPECT_EQ(read_file(dir_ / kept_copy_name(kMaxKeptCopies)),
              "older " + std::to_string(kMaxKeptCopies));
    EXPECT_EQ(entries().size(), static_cast<size_t>(kMaxKeptCopies) + 1);
}

// A plain password written by hand, in a file a start-up save rewrites
// (its folder names are filled in) while no key can be had.
TEST_F(LoadConfig, AStartUpSaveThatLeavesAPasswordOutReportsIt) {
    write_file(file(), R"({"accounts": [{"id": "aaaaaaaaaaaa", "name": "Sales",
        "proxy": {"kind": "http", "host": "127.0.0.1", "port": "3128", "username": "me",
                  "password": "typed by hand"}}]})");
    testing::FakeDataProtection locked;
    // Protecting now fails, so the save cannot write the password in protected form and leaves it
    // out rather than store it as plain text.
    locked.fail_protect = true;
    LoadReport report;
    AppConfig config = load_config(dir_.path(), locked, sleeper_, &report);
    // The running program keeps the password it read, although the save has removed it from the
    // file; passwords_left_out names the account by id and gives the reason.
    EXPECT_EQ(config.accounts.at(0).proxy.password, "typed by hand");
    EXPECT_EQ(report.passwords_left_out,
              (PasswordsLeftOut{{"aaaaaaaaaaaa"}, "protection unavailable"}));
    EXPECT_EQ(report.save_error, std::nullopt);
    const std::string stored = read_file(file());
    EXPECT_EQ(stored.find("typed by hand"), std::string::npos) << stored;
    Result<AppConfig> parsed = parse_config_json(stored);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->accounts.at(0).folder_name, "Sales");
    EXPECT_EQ(parsed->accounts.at(0).proxy.username, "me");
}

// A hand-edited file: "Home" and "Spare" repeat the id of "Work".
const std::string kRepeatedIds = R"({"active_account_id": "aaaaaaaaaaaa", "accounts": [
  {"id": "aaaaaaaaaaaa", "name": "Work", "folder_name": "Work"},
  {"id": "bbbbbbbbbbbb", "name": "Other", "folder_name": "Other"},
  {"id": "aaaaaaaaaaaa", "name": "Home", "folder_name": "Home", "unknown": 1},
  {"id": "aaaaaaaaaaaa", "name": "Spare", "folder_name": "Spare"}]})";

// Of the entries with one id the first stays, here "Work"; "Home" and "Spare" are reported in file
// order, with the name of the entry that was kept. The unknown member in "Home" does not make the
// file corrupt, or the defaults would have loaded.
TEST_F(LoadConfig, ARepeatedIdKeepsTheFirstEntryAndTheFileAsItWas) {
    write_file(file(), kRepeatedIds);
    write_file(dir_ / "profiles" / "Home" / "marker", "home");
    LoadReport report;
    AppConfig config = load_config(dir_.path(), protection_, sleeper_, &report);

    ASSERT_EQ(config.accounts.size(), 2u);
    EXPECT_EQ(config.accounts[0].name, "Work");
    EXPECT_EQ(config.accounts[1].name, "Other");
    EXPECT_EQ(config.active_account_id, "aaaaaaaaaaaa");
    ASSERT_EQ(report.duplicate_ids.size(), 2u);
    EXPECT_EQ(report.duplicate_ids[0].id, "aaaaaaaaaaaa");
    EXPECT_EQ(report.duplicate_ids[0].name, "Home");
    EXPECT_EQ(report.duplicate_ids[0].kept_name, "Work");
    EXPECT_EQ(report.duplicate_ids[1].name, "Spare");
    EXPECT_EQ(report.kept_copy, kConfigCorruptFile);
    EXPECT_EQ(report.keep_in_place, std::nullopt);
    // The entries left out live on in the copy, byte for byte; the file
    // holds what the program runs with; the folders are left alone.
    EXPECT_EQ(read_file(dir_ / kConfigCorruptFile), kRepeatedIds);
    // Unlike a corrupt file, this one is rewritten during the load. Nothing is lost by that,
    // because the full original lies in the copy.
    auto saved = parse_config_json(read_file(file()));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, config);
    EXPECT_EQ(read_file(dir_ / "profiles" / "Home" / "marker"), "home");

    // The next start finds nothing to tell.
    LoadReport again;
    EXPECT_EQ(load_config(dir_.path(), protection_, sleeper_, &again), config);
    EXPECT_TRUE(again.duplicate_ids.empty());
    EXPECT_EQ(again.kept_copy, std::nullopt);
    EXPECT_EQ(entries(), (std::set<std::string>{kConfigFile, kConfigCorruptFile, "profiles"}));
}

TEST_F(LoadConfig, ARepeatedIdInAFileThatCannotBeKeptLeavesItInPlace) {
    write_file(file(), kRepeatedIds);
    for (int n = 1; n <= kMaxKeptCopies; ++n) {
        write_file(dir_ / kept_copy_name(n), "older " + std::to_string(n));
    }
    LoadReport report;
    // The repeated entries are dropped from the running config even though no copy could be made.
    // The file then has to stay untouched, as it is the one place where "Home" and "Spare" still
    // exist.
    AppConfig config = load_config(dir_.path(), protection_, sleeper_, &report);
    ASSERT_EQ(config.accounts.size(), 2u);
    EXPECT_EQ(report.duplicate_ids.size(), 2u);
    EXPECT_EQ(report.kept_copy, std::nullopt);
    ASSERT_TRUE(report.keep_in_place.has_value());
    EXPECT_NE(report.keep_in_place->find("is taken"), std::string::npos) << *report.keep_in_place;
    EXPECT_EQ(read_file(file()), kRepeatedIds);
}

TEST_F(LoadConfig, AFailedStartUpSaveIsReported) {
    // A folder with something in it stands at the name of the save's temporary file. It can be
    // neither opened for writing nor cleared by a plain remove, so the save fails.
    fs::create_directories(dir_ / kConfigTempFile / "blocker");
    LoadReport report;
    expect_defaults(load_config(dir_.path(), protection_, sleeper_, &report));
    ASSERT_TRUE(report.save_error.has_value());
    EXPECT_NE(report.save_error->find(kConfigTempFile), std::string::npos) << *report.save_error;
    EXPECT_EQ(report.keep_in_place, std::nullopt);
    EXPECT_FALSE(fs::exists(file()));
}

// The first account carries the proxy and the second is the active one. Colour, theme and the
// other values are set so that a field lost between save and load makes the comparison fail.
AppConfig with_proxy_password(std::optional<std::string> password) {
    AppConfig config;
    AccountProfile a;
    a.id = "aaaaaaaaaaaa";
    a.name = "Work";
    a.folder_name = "Work";
    a.proxy.kind = ProxyKind::Socks5;
    a.proxy.host = "proxy.example";
    a.proxy.port = "1080";
    a.proxy.username = "me";
    a.proxy.password = std::move(password);
    AccountProfile b;
    b.id = "bbbbbbbbbbbb";
    b.name = "Home";
    b.folder_name = "Home";
    b.color = "#FF9F0A";
    b.auto_wake = true;
    config.accounts = {a, b};
    config.active_account_id = "bbbbbbbbbbbb";
    config.settings.theme = "dark";
    config.settings.keep_alive_hours = 3;
    return config;
}

TEST_F(LoadConfig, ProtectedPasswordComesBackInPlainText) {
    const AppConfig saved = with_proxy_password("s3cr\xC3\xA9t");
    ASSERT_TRUE(save_config(dir_.path(), saved, protection_));
    const std::string on_disk = read_file(file());
    EXPECT_NE(on_disk.find("\"dpapi:"), std::string::npos);
    EXPECT_EQ(on_disk.find("s3cr"), std::string::npos);

    EXPECT_EQ(load(), saved);
    EXPECT_EQ(read_file(file()), on_disk);
}

// The stored text of the first account's password, as in the file.
std::optional<std::string> stored_password(const fs::path& file) {
    // parse_config_json leaves a protected value as it stands, so this gives the "dpapi:" text
    // itself and needs no key.
    Result<AppConfig> stored = parse_config_json(read_file(file));
    // ASSERT_TRUE cannot be used in a function that returns a value. The EXPECT marks the failure,
    // and the check after it guards the access to accounts[0].
    EXPECT_TRUE(stored.ok());
    if (!stored.ok() || stored->accounts.empty()) {
        return std::nullopt;
    }
    return stored->accounts[0].proxy.password;
}

TEST_F(LoadConfig, PasswordOfAnotherUserLoadsAsNullAndNothingElseChanges) {
    ASSERT_TRUE(save_config(dir_.path(), with_proxy_password("s3cret"), protection_));
    FakeDataProtection other_user(2);
    AppConfig expected = with_proxy_password(std::nullopt);
    expected.accounts[0].proxy.locked_password = stored_password(file());
    ASSERT_TRUE(expected.accounts[0].proxy.locked_password.has_value());
    EXPECT_EQ(load_as(other_user), expected);
}

// A keyring that is locked or out of reach for this run.
class KeyOutOfReach final : public platform::DataProtection {
  public:
    // Both directions fail, so a run with this protection can neither open the stored password nor
    // protect a new one. A save has to write the locked text back as it is.
    Result<std::vector<uint8_t>> protect(std::span<const uint8_t>) override {
        return make_error(ErrorCode::KeyUnavailable, "the keyring is locked");
    }
    Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t>) override {
        return make_error(ErrorCode::KeyUnavailable, "the keyring is locked");
    }
};

TEST_F(LoadConfig, PasswordWithoutItsKeySurvivesSavesAndOpensOnceTheKeyIsBack) {
    FakeDataProtection other_user(2);
    KeyOutOfReach locked;
    struct Case {
        const char* what;
        platform::DataProtection* protection;
    };
    const Case cases[] = {{"another user's key", &other_user}, {"key out of reach", &locked}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(save_config(dir_.path(), with_proxy_password("s3cret"), protection_));
        const std::optional<std::string> stored = stored_password(file());
        ASSERT_TRUE(stored && stored->starts_with("dpapi:"));

        // A run without the key: no password to use, the stored one kept.
        AppConfig second = load_as(*c.protection);
        EXPECT_EQ(second.accounts[0].proxy.password, std::nullopt);
        EXPECT_EQ(second.accounts[0].proxy.locked_password, stored);
        // Every workspace switch saves; two saves must not wear it away.
        for (const char* active : {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}) {
            // The loop ends on "bbbbbbbbbbbb", the active id of with_proxy_password, and the
            // comparison once the key is back depends on that.
            second.active_account_id = active;
            ASSERT_TRUE(save_config(dir_.path(), second, *c.protection));
            EXPECT_EQ(stored_password(file()), stored);
        }
        const std::string after_second = read_file(file());
        EXPECT_NE(after_second.find("\"password\": \"" + *stored + "\""), std::string::npos);

        // The key is back.
        EXPECT_EQ(load(), with_proxy_password("s3cret"));
    }
}

TEST_F(LoadConfig, ConfigFromAnotherComputerSavesBackByteForByte) {
    const std::string golden = read_file(golden_dir() / "config_locked_password.json");
    write_file(file(), golden);
    AppConfig config = load();
    ASSERT_EQ(config.accounts.size(), 2u);
    EXPECT_EQ(config.accounts[0].proxy.password, std::nullopt);
    ASSERT_TRUE(config.accounts[0].proxy.locked_password.has_value());
    const std::string blob = *config.accounts[0].proxy.locked_password;
    EXPECT_TRUE(blob.starts_with("dpapi:01000000d08c9ddf")) << blob;
    EXPECT_NE(golden.find(blob), std::string::npos);
    EXPECT_EQ(config.accounts[1].proxy.password, "");
    EXPECT_EQ(read_file(file()), golden) << "loading writes nothing";

    ASSERT_TRUE(save_config(dir_.path(), config, protection_));
    EXPECT_EQ(read_file(file()), golden);
    EXPECT_EQ(load(), config);

    // A new password replaces it; clearing leaves none.
    config.accounts[0].proxy.password = "m\xE1\xBB\x9Bi";
    // locked_password is still set here, so the save has to prefer the new password over it. The
    // ProxySettings compared after the load carry no locked text any more.
    ASSERT_TRUE(save_config(dir_.path(), config, protection_));
    EXPECT_NE(stored_password(file()), blob);
    EXPECT_EQ(load().accounts[0].proxy,
              (ProxySettings{ProxyKind::Http, "127.20.0.5", "3128", "kho", "m\xE1\xBB\x9Bi"}));

    config.accounts[0].proxy.password.reset();
    // Clearing takes both resets. With password alone unset, the locked text would be written
    // back, just as it is for a run without the key.
    config.accounts[0].proxy.locked_password.reset();
    ASSERT_TRUE(save_config(dir_.path(), config, protection_));
    EXPECT_EQ(stored_password(file()), std::nullopt);
    EXPECT_EQ(load().accounts[0].proxy.locked_password, std::nullopt);
}

TEST_F(LoadConfig, StoredPasswordForms) {
    // Stored forms that cannot be opened load as no password and are kept
    // locked, so that no save loses them.
    using Text = std::optional<std::string>;
    // Each row gives the text put into the file, then the password and the locked text expected.
    // "dpapi:a51" has three digits, which do not pair up into bytes; "a5zz" has characters outside
    // hexadecimal; the bare prefix has no data. Text without the prefix is the password itself,
    // and null stays apart from an empty string.
    const std::vector<std::tuple<const char*, std::string, Text, Text>> cases = {
        {"plain text loads unchanged", R"("hunter2")", "hunter2", std::nullopt},
        {"empty stays empty", R"("")", "", std::nullopt},
        {"null stays null", "null", std::nullopt, std::nullopt},
        {"odd number of digits", R"("dpapi:a51")", std::nullopt, "dpapi:a51"},
        {"not hexadecimal", R"("dpapi:a5zz")", std::nullopt, "dpapi:a5zz"},
        {"prefix alone", R"("dpapi:")", std::nullopt, "dpapi:"},
    };
    for (const auto& [what, stored, expected, locked] : cases) {
        SCOPED_TRACE(what);
        // The stored text is spliced in without quotes, as the table brings its own; null could
        // not be given otherwise. The folder_name keeps the load from saving.
        const std::string text =
            R"({"accounts": [{"id": "aaaaaaaaaaaa", "name": "Work", "folder_name": "Work",
                "proxy": {"kind": "http", "host": "h", "port": "1", "username": "u", "password": )" +
            stored + R"(}}]})";
        write_file(file(), text);
        AppConfig config = load();
        ASSERT_EQ(config.accounts.size(), 1u);
        EXPECT_EQ(config.accounts[0].proxy.password, expected);
        EXPECT_EQ(config.accounts[0].proxy.locked_password, locked);
        EXPECT_EQ(config.accounts[0].proxy.username, "u");
        EXPECT_EQ(config.accounts[0].proxy.host, "h");
        EXPECT_EQ(read_file(file()), text);
    }
}

}  // namespace
}  // namespace lumaret::config
