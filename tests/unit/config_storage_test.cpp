#include "config/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>

#include "config/json.h"
#include "fakes/fakes.h"
#include "util/hex.h"

namespace lumaret::config {
namespace {

namespace fs = std::filesystem;
using testing::FakeDataProtection;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Name and username are derived from the id, so a mix-up between accounts shows in a comparison.
AccountProfile account(std::string id, std::optional<std::string> password) {
    AccountProfile a;
    a.id = std::move(id);
    // Uses a.id because the parameter has been moved from by now.
    a.name = "Account " + a.id;
    a.proxy.kind = ProxyKind::Http;
    a.proxy.host = "proxy.example";
    a.proxy.port = "8080";
    a.proxy.username = "user-" + a.id;
    a.proxy.password = std::move(password);
    return a;
}

// One account for each kind of password: 0 has non-ASCII text, 1 an empty one, 2 one that looks
// protected already, 3 none, 4 one that nearly looks protected. Saving protects 0, 2 and 4 and
// leaves 1 and 3 as they are; the tests below count on these positions.
AppConfig sample_config() {
    AppConfig c;
    c.accounts.push_back(account("aaaaaaaaaaaa", "s3cret p\xc3\xa4ss"));
    c.accounts.push_back(account("bbbbbbbbbbbb", ""));
    // A real password that happens to begin with the prefix.
    c.accounts.push_back(account("cccccccccccc", "dpapi:00ff"));
    c.accounts.push_back(account("dddddddddddd", std::nullopt));
    // The prefix is matched case-sensitively, so this one is still plain.
    c.accounts.push_back(account("eeeeeeeeeeee", "DPAPI:abcd"));
    c.active_account_id = "aaaaaaaaaaaa";
    c.settings.theme = "dark";
    return c;
}

// The text a save by the given user is expected to write. It uses a protection object of its own,
// which works because the fake gives the same blob for the same user and text.
std::string protected_form(uint8_t user, std::string_view plain) {
    FakeDataProtection protection(user);
    auto blob =
        protection.protect(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
    EXPECT_TRUE(blob.ok());
    return "dpapi:" + to_hex(*blob);
}

// Reads and parses without unprotecting, so passwords appear exactly as stored. A failure is
// recorded, and the caller gets an empty configuration.
AppConfig parse_file(const fs::path& folder) {
    ConfigFileRead read = read_config_file(folder);
    EXPECT_TRUE(std::holds_alternative<std::string>(read));
    if (!std::holds_alternative<std::string>(read)) {
        return {};
    }
    Result<AppConfig> parsed = parse_config_json(std::get<std::string>(read));
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    return parsed.ok() ? *parsed : AppConfig{};
}

// Folder iteration has no fixed order; a set makes the result comparable. Comparing all names at
// once also reveals a temporary file left behind.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(ConfigStorage, SaveWritesSerialisedFormWithProtectedPasswords) {
    TempDir dir;
    // Neither folder exists yet, so the save has to create both levels.
    const fs::path data = dir / "nested" / "data";
    FakeDataProtection protection;
    const AppConfig config = sample_config();
    // A copy to compare with afterwards: the save must do its protecting on data of its own.
    const AppConfig before = config;

    ASSERT_TRUE(save_config(data, config, protection).ok());

    EXPECT_EQ(config, before) << "the in-memory configuration keeps its plain passwords";
    // Only the three passwords that need protecting are replaced. The comparison with the file
    // below is byte for byte, so it also covers every field that must not change.
    AppConfig expected = config;
    expected.accounts[0].proxy.password = protected_form(1, "s3cret p\xc3\xa4ss");
    expected.accounts[2].proxy.password = protected_form(1, "dpapi:00ff");
    expected.accounts[4].proxy.password = protected_form(1, "DPAPI:abcd");
    const std::string bytes = read_file(data / kConfigFile);
    EXPECT_EQ(bytes, config_to_json(expected));
    // Searches for the plain text directly, which holds however the expected bytes were put
    // together.
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
    EXPECT_TRUE(
        std::regex_match(*expected.accounts[0].proxy.password, std::regex("dpapi:([0-9a-f]{2})+")));

    AppConfig stored = parse_file(data);
    EXPECT_EQ(stored.accounts[1].proxy.password, "") << "empty password written unchanged";
    EXPECT_EQ(stored.accounts[2].proxy.password, protected_form(1, "dpapi:00ff"))
        << "a plain password that looks protected is protected too";
    EXPECT_EQ(stored.accounts[3].proxy.password, std::nullopt);
    EXPECT_EQ(stored.accounts[0].proxy.username, "user-aaaaaaaaaaaa") << "only passwords change";

    EXPECT_EQ(entries(data), (std::set<std::string>{kConfigFile}));
    struct stat st {};
    ASSERT_EQ(::stat((data / kConfigFile).c_str(), &st), 0);
    // Only the owner may read or write the file. The mask removes the bits that tell the file
    // type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigStorage, ReloadTurnsProtectedPasswordsBackIntoPlainText) {
    TempDir dir;
    FakeDataProtection protection;
    const AppConfig config = sample_config();
    ASSERT_TRUE(save_config(dir.path(), config, protection).ok());

    AppConfig stored = parse_file(dir.path());
    ASSERT_EQ(stored.accounts.size(), config.accounts.size());
    // Index 0 proves that non-ASCII bytes survive the round trip; index 4 that a text resembling
    // the prefix does.
    for (size_t i : {0u, 4u}) {
        auto plain = unprotect_password(protection, *stored.accounts[i].proxy.password);
        ASSERT_TRUE(plain.ok()) << plain.error();
        EXPECT_EQ(*plain, config.accounts[i].proxy.password);
    }

    // The same file under another user: passwords do not open, nothing else
    // is affected.
    FakeDataProtection other_user(2);
    // The blob was made for user 1, so user 2 gets an error and not some wrong plain text.
    EXPECT_FALSE(unprotect_password(other_user, *stored.accounts[0].proxy.password).ok());
    EXPECT_EQ(stored.accounts[0].name, config.accounts[0].name);
}

TEST(ConfigStorage, ProtectionFailureSavesNullAndGoesOn) {
    TempDir dir;
    FakeDataProtection protection;
    protection.fail_protect = true;
    const AppConfig config = sample_config();

    PasswordsLeftOut left_out{{"stale"}, "stale"};
    ASSERT_TRUE(save_config(dir.path(), config, protection, nullptr, &left_out).ok());

    AppConfig expected = config;
    expected.accounts[0].proxy.password.reset();
    expected.accounts[2].proxy.password.reset();
    expected.accounts[4].proxy.password.reset();
    EXPECT_EQ(read_file(dir / kConfigFile), config_to_json(expected));
    EXPECT_EQ(config.accounts[0].proxy.password, "s3cret p\xc3\xa4ss");
    EXPECT_EQ(left_out, (PasswordsLeftOut{{"aaaaaaaaaaaa", "cccccccccccc", "eeeeeeeeeeee"},
                                          "protection unavailable"}));

    // Whatever could be protected leaves nothing out.
    protection.fail_protect = false;
    ASSERT_TRUE(save_config(dir.path(), config, protection, nullptr, &left_out).ok());
    EXPECT_EQ(left_out, PasswordsLeftOut{});
}

// Reports a keyring that is locked or out of reach this run.
class KeyOutOfReach final : public platform::DataProtection {
  public:
    // Reports that the key cannot be had at the moment, which is a different code from damaged
    // data. Callers can tell a blob worth keeping from a broken one.
    Result<std::vector<uint8_t>> protect(std::span<const uint8_t>) override {
        return make_error(ErrorCode::KeyUnavailable, "the keyring is locked");
    }
    Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t>) override {
        ++unprotect_calls;
        return make_error(ErrorCode::KeyUnavailable, "the keyring is locked");
    }
    // Counts the attempts to open a blob, so a test can tell whether a text got as far as the
    // protection.
    int unprotect_calls = 0;
};

TEST(ConfigStorage, UnprotectPassword) {
    FakeDataProtection protection;
    const std::string good = protected_form(1, "pw");
    std::string upper = good;
    // Starts at 6, the length of "dpapi:", because the prefix is case-sensitive and only the
    // digits after it may be upper case.
    for (size_t i = 6; i < upper.size(); ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    struct Case {
        std::string stored;
        std::optional<std::string> expected;
    };
    // Text without the exact prefix is returned as it stands. A blob that opens to an empty text
    // gives no password, while a stored empty string stays an empty string. A byte that is not
    // UTF-8 comes back as U+FFFD; that literal is split because "\xffb" would be read as one
    // longer escape.
    const Case cases[] = {
        {good, "pw"},
        {upper, "pw"},
        {"hunter2", "hunter2"},
        {"DPAPI:a5", "DPAPI:a5"},
        {"", ""},
        {protected_form(1, ""), std::nullopt},
        {protected_form(1,
                        "a\xff"
                        "b"),
         "a\xef\xbf\xbd"
         "b"},
    };
    for (const Case& c : cases) {
        auto plain = unprotect_password(protection, c.stored);
        ASSERT_TRUE(plain.ok()) << c.stored << ": " << plain.error();
        EXPECT_EQ(*plain, c.expected) << c.stored;
    }

    struct Failure {
        std::string stored;
        ErrorCode code;  // ErrorCode::Failed: whatever the protection said
    };
    // An odd number of digits, a letter beyond f or a space is damage found while decoding. A bare
    // prefix decodes to no bytes at all, so it is the protection that refuses it, just like the
    // blob of another user.
    const Failure failures[] = {
        {good + "0", ErrorCode::DataDamaged},
        {"dpapi:a5015", ErrorCode::DataDamaged},
        {"dpapi:a501zz", ErrorCode::DataDamaged},
        {"dpapi:a5 01", ErrorCode::DataDamaged},
        {"dpapi:", ErrorCode::Failed},
        {protected_form(2, "pw"), ErrorCode::Failed},
    };
    for (const Failure& f : failures) {
        auto plain = unprotect_password(protection, f.stored);
        ASSERT_FALSE(plain.ok()) << f.stored;
        EXPECT_EQ(plain.error_code(), f.code) << f.stored << ": " << plain.error();
    }

    // The protection's own code comes through; undecodable text never reaches it.
    KeyOutOfReach locked;
    auto out_of_reach = unprotect_password(locked, good);
    ASSERT_FALSE(out_of_reach.ok());
    EXPECT_EQ(out_of_reach.error_code(), ErrorCode::KeyUnavailable);
    EXPECT_EQ(out_of_reach.error(), "the keyring is locked");
    EXPECT_EQ(unprotect_password(locked, "dpapi:a5015").error_code(), ErrorCode::DataDamaged);
    // Two passwords were tried but only the first reached the protection; "a5015" has five digits
    // and failed in decoding.
    EXPECT_EQ(locked.unprotect_calls, 1);
}

TEST(ConfigStorage, LockedPasswordIsWrittenBackUntilReplacedOrCleared) {
    // No key of user 1 opens this: it stands for a blob of another user, or
    // of a keyring that is locked now.
    const std::string blob = protected_form(7, "their secret");
    struct Case {
        const char* what;
        // What is written follows from these two fields: a password that is present wins, even an
        // empty one; otherwise the locked blob is written as it is; with neither, nothing is
        // stored.
        std::optional<std::string> password;
        std::optional<std::string> locked;
        std::optional<std::string> written;
        // When protection fails too: only a new password has to be protected.
        std::optional<std::string> written_unprotected;
    };
    const Case cases[] = {
        {"kept byte for byte", std::nullopt, blob, blob, blob},
        {"a new password replaces it", "n3w", blob, protected_form(1, "n3w"), std::nullopt},
        {"an empty password replaces it", "", blob, "", ""},
        {"cleared", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs with working and with failing protection. A locked blob must survive
        // both, because writing it back needs no key.
        for (bool protection_works : {true, false}) {
            TempDir dir;
            FakeDataProtection protection;
            protection.fail_protect = !protection_works;
            AppConfig config = sample_config();
            // Account 3 has no password in the sample, so both fields can be set here without
            // disturbing the accounts checked below.
            config.accounts[3].proxy.password = c.password;
            config.accounts[3].proxy.locked_password = c.locked;
            const AppConfig before = config;

            ASSERT_TRUE(save_config(dir.path(), config, protection).ok());
            EXPECT_EQ(config, before) << "memory keeps the locked password apart";
            AppConfig stored = parse_file(dir.path());
            ASSERT_EQ(stored.accounts.size(), 5u);
            EXPECT_EQ(stored.accounts[3].proxy.password,
                      protection_works ? c.written : c.written_unprotected);
            // The file has a single place for a password, and the blob stands there. Parsing alone
            // does not move it to the locked field.
            EXPECT_EQ(stored.accounts[3].proxy.locked_password, std::nullopt);
            // The others are untouched by it.
            EXPECT_EQ(stored.accounts[1].proxy.password, "");
            EXPECT_EQ(stored.accounts[0].proxy.password,
                      protection_works ? std::optional(protected_form(1, "s3cret p\xc3\xa4ss"))
                                       : std::nullopt);
        }
    }
}

TEST(ConfigStorage, ProtectPasswordIsPrefixedLowercaseHex) {
    FakeDataProtection protection;
    // The bytes are the UTF-8 form of "Été", so they pass through the protection as bytes and not
    // as characters.
    Result<std::string> stored = protect_password(protection, "\xc3\x89t\xc3\xa9");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, protected_form(1, "\xc3\x89t\xc3\xa9"));
    EXPECT_TRUE(std::regex_match(*stored, std::regex("dpapi:([0-9a-f]{2})+")));

    // Here the failure goes to the caller. It is save_config that absorbs it and writes null.
    protection.fail_protect = true;
    EXPECT_FALSE(protect_password(protection, "x").ok());
}

// SIGKILL cannot be caught, so no destructor or cleanup code runs and the folder stays just as it
// was between the write and the rename.
class KillAfterTempWritten final : public SaveHooks {
  public:
    void after_temp_written() override { ::raise(SIGKILL); }
};

TEST(ConfigStorage, KilledBetweenTempWriteAndRenameKeepsPreviousFile) {
    TempDir dir;
    FakeDataProtection protection;
    AppConfig old_config = sample_config();
    ASSERT_TRUE(save_config(dir.path(), old_config, protection).ok());
    const std::string old_bytes = read_file(dir / kConfigFile);

    AppConfig new_config = old_config;
    new_config.accounts[0].name = "Renamed";
    new_config.settings.theme = "light";

    // The signal has to end a child and not the test program. Both processes see the same folder,
    // so the parent can inspect what the child left.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Should the hook not fire, the child leaves through _exit with a code of its own. That
        // skips the destructors, so the child does not remove the folder the parent still needs.
        KillAfterTempWritten hooks;
        (void)save_config(dir.path(), new_config, protection, &hooks);
        ::_exit(3);  // not reached when the hook fires
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WTERMSIG has a meaning only if the child was ended by a signal, so that is asserted first.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // The new content exists only under the temporary name, because nothing but the rename
    // replaces the real file.
    EXPECT_EQ(read_file(dir / kConfigFile), old_bytes);
    AppConfig loaded = parse_file(dir.path());
    EXPECT_EQ(loaded.accounts[0].name, old_config.accounts[0].name);
    EXPECT_EQ(loaded.settings.theme, "dark");
    // The interrupted save had written its temporary file in full.
    EXPECT_NE(read_file(dir / kConfigTempFile).find("Renamed"), std::string::npos);

    // The next save overwrites the leftover and replaces the file.
    ASSERT_TRUE(save_config(dir.path(), new_config, protection).ok());
    EXPECT_EQ(parse_file(dir.path()).accounts[0].name, "Renamed");
    EXPECT_FALSE(fs::exists(dir / kConfigTempFile));
}

TEST(ConfigStorage, DataFolderThatIsAFileFailsAndWritesNothing) {
    TempDir dir;
    FakeDataProtection protection;
    write_file(dir / "blocker", "not a folder");
    // Two ways to fail: the data folder is itself a file, or a file stands where its parent should
    // be. Both give ENOTDIR.
    for (const fs::path& folder : {dir / "blocker", dir / "blocker" / "data"}) {
        Status saved = save_config(folder, sample_config(), protection);
        ASSERT_FALSE(saved.ok()) << folder;
        EXPECT_NE(saved.error().find(std::strerror(ENOTDIR)), std::string::npos) << saved.error();
    }
    EXPECT_EQ(read_file(dir / "blocker"), "not a folder");
    // Neither a folder nor a temporary file may appear next to the blocking file.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"blocker"}));
}

TEST(ConfigStorage, UnwritableTempFileLeavesConfigUntouched) {
    TempDir dir;
    FakeDataProtection protection;
    ASSERT_TRUE(save_config(dir.path(), sample_config(), protection).ok());
    const std::string old_bytes = read_file(dir / kConfigFile);
    // A folder under the temporary name makes opening that file fail, so this save stops before
    // its rename.
    fs::create_directory(dir / kConfigTempFile);

    AppConfig changed = sample_config();
    changed.settings.theme = "light";
    Status saved = save_config(dir.path(), changed, protection);
    ASSERT_FALSE(saved.ok());
    // The message has to name both the path and the system's reason; either alone would not tell
    // the user what to fix.
    EXPECT_NE(saved.error().find(kConfigTempFile), std::string::npos) << saved.error();
    EXPECT_NE(saved.error().find(std::strerror(EISDIR)), std::string::npos) << saved.error();
    EXPECT_EQ(read_file(dir / kConfigFile), old_bytes);
}

TEST(ConfigStorage, FailedRenameRemovesTempFileAndReportsTheReason) {
    TempDir dir;
    FakeDataProtection protection;
    // Writing a file inside makes the configuration's own name a folder. The temporary file can
    // still be written, and only the rename onto it fails.
    write_file(dir / kConfigFile / "inside", "kept");
    const AppConfig config = sample_config();

    // The rename is the last step: the temporary file was complete.
    struct SeeTemp final : SaveHooks {
        // The failed save deletes its temporary file, so the hook has to copy the bytes while they
        // are there.
        fs::path temp;
        std::string bytes;
        void after_temp_written() override { bytes = read_file(temp); }
    } hooks;
    // The hook is called without arguments, so it must know the path before the save starts.
    hooks.temp = dir / kConfigTempFile;
    Status saved = save_config(dir.path(), config, protection, &hooks);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().find(std::strerror(EISDIR)), std::string::npos) << saved.error();
    EXPECT_EQ(read_file(dir / kConfigFile / "inside"), "kept");
    AppConfig expected = config;
    expected.accounts[0].proxy.password = protected_form(1, "s3cret p\xc3\xa4ss");
    expected.accounts[2].proxy.password = protected_form(1, "dpapi:00ff");
    expected.accounts[4].proxy.password = protected_form(1, "DPAPI:abcd");
    EXPECT_EQ(hooks.bytes, config_to_json(expected));
    // The set holds the folder that blocked the rename and nothing else.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{kConfigFile}))
        << "a failed save leaves no temporary file";
}

TEST(ConfigStorage, ReadConfigFileOutcomes) {
    TempDir dir;
    // A missing file and a missing folder both count as absent, which is not an error.
    EXPECT_TRUE(std::holds_alternative<ConfigAbsent>(read_config_file(dir.path())));
    EXPECT_TRUE(std::holds_alternative<ConfigAbsent>(read_config_file(dir / "missing")));

    const std::string with_bom = "\xef\xbb\xbf{\"accounts\": []}";
    write_file(dir / "bom" / kConfigFile, with_bom);
    ConfigFileRead bom = read_config_file(dir / "bom");
    ASSERT_TRUE(std::holds_alternative<std::string>(bom));
    EXPECT_EQ(std::get<std::string>(bom), with_bom) << "the mark is kept for the parser to reject";

    const std::string text = "{\"accounts\": [], \"name\": \"Vi\xe1\xbb\x87t\"}";
    write_file(dir / "good" / kConfigFile, text);
    ConfigFileRead good = read_config_file(dir / "good");
    ASSERT_TRUE(std::holds_alternative<std::string>(good));
    EXPECT_EQ(std::get<std::string>(good), text);

    using Kind = ConfigUnreadable::Kind;
    // Gives no value for the other outcomes, so a wrong one fails at the ASSERT instead of
    // throwing from std::get.
    auto unreadable = [](const ConfigFileRead& read) -> std::optional<ConfigUnreadable> {
        if (const auto* u = std::get_if<ConfigUnreadable>(&read)) {
            return *u;
        }
        return std::nullopt;
    };

    // The byte e9 would begin a three-byte UTF-8 sequence, but a quote follows, so the text is not
    // valid UTF-8.
    write_file(dir / "latin1" / kConfigFile, "{\"name\": \"caf\xe9\"}");
    auto latin1 = unreadable(read_config_file(dir / "latin1"));
    ASSERT_TRUE(latin1);
    EXPECT_EQ(latin1->kind, Kind::Broken) << "its bytes can be kept aside";

    // Up to the bound the file is read; one byte more and it is not.
    fs::create_directories(dir / "at_bound");
    fs::create_directories(dir / "too_large");
    write_file(dir / "at_bound" / kConfigFile, "");
    write_file(dir / "too_large" / kConfigFile, "");
    // Growing the file fills it with zero bytes. These are valid UTF-8, so the reader accepts them
    // at the bound; whether they are JSON is the parser's question.
    fs::resize_file(dir / "at_bound" / kConfigFile, kMaxConfigBytes);
    fs::resize_file(dir / "too_large" / kConfigFile, kMaxConfigBytes + 1);
    ConfigFileRead at_bound = read_config_file(dir / "at_bound");
    ASSERT_TRUE(std::holds_alternative<std::string>(at_bound));
    EXPECT_EQ(std::get<std::string>(at_bound).size(), kMaxConfigBytes);
    auto too_large = unreadable(read_config_file(dir / "too_large"));
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->kind, Kind::Broken);
    EXPECT_NE(too_large->reason.find("16 MiB"), std::string::npos) << too_large->reason;

    // Whatever is not a regular file is never read (a FIFO without a writer
    // would block a read for ever, a device may never end) nor kept aside.
    fs::create_directories(dir / "folder" / kConfigFile);
    fs::create_directories(dir / "fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo" / kConfigFile).c_str(), 0600), 0);
    fs::create_directories(dir / "device");
    // The check has to look through the link at what it leads to, since the link itself is neither
    // a device nor endless.
    fs::create_symlink("/dev/zero", dir / "device" / kConfigFile);
    fs::create_directories(dir / "folder_link");
    fs::create_symlink(dir / "folder" / kConfigFile, dir / "folder_link" / kConfigFile);
    // Something exists there, even if it leads nowhere: not absent.
    fs::create_directories(dir / "dangling");
    fs::create_symlink(dir / "nowhere", dir / "dangling" / kConfigFile);
    const std::vector<std::pair<const char*, const char*>> untouchable = {
        {"folder", std::strerror(EISDIR)},
        {"fifo", "FIFO"},
        {"device", "device"},
        {"folder_link", std::strerror(EISDIR)},
        {"dangling", "leads nowhere"},
    };
    for (const auto& [what, reason] : untouchable) {
        SCOPED_TRACE(what);
        auto u = unreadable(read_config_file(dir / what));
        ASSERT_TRUE(u);
        // Untouchable, in contrast to Broken above: there are no bytes that could be copied aside.
        EXPECT_EQ(u->kind, Kind::Untouchable);
        EXPECT_NE(u->reason.find(reason), std::string::npos) << u->reason;
    }
}

TEST(ConfigStorage, SetAsideKeepsEveryEarlierCopyAndReusesAnIdenticalOne) {
    TempDir dir;
    const char raw[] = "{\"accounts\": [\x00\xff garbage";
    // The length is given because the text holds a zero byte and would otherwise end there. The
    // minus one drops the terminator that sizeof counts.
    const std::string broken(raw, sizeof raw - 1);
    write_file(dir / kConfigFile, broken);
    // Takes the first name with different content, so the new copy must go to number 2.
    write_file(dir / kConfigCorruptFile, "an older broken file that was much longer");

    Result<std::string> kept = set_aside_unreadable_config(dir.path());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, "config.json.corrupt-2.bak");
    EXPECT_EQ(read_file(dir / *kept), broken);
    EXPECT_EQ(read_file(dir / kConfigCorruptFile), "an older broken file that was much longer");
    EXPECT_EQ(read_file(dir / kConfigFile), broken) << "the original stays until the next save";
    // Compared with all permission bits masked in, so this demands exactly read and write for the
    // owner and nothing for others.
    EXPECT_EQ(fs::status(dir / *kept).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The same broken file at the next start is not copied again ...
    Result<std::string> again = set_aside_unreadable_config(dir.path());
    ASSERT_TRUE(again) << again.error();
    // The existing copy has the same bytes, so its name is returned and no new file is made.
    EXPECT_EQ(*again, *kept);
    // ... another one gets the next free name, also past a gap's end.
    write_file(dir / kConfigFile, broken + "x");
    // Now numbers 1, 2 and 3 are taken and none of them equals the current file, which ends in
    // "x". The next free name is therefore number 4.
    write_file(dir / "config.json.corrupt-3.bak", broken + "y");
    Result<std::string> third = set_aside_unreadable_config(dir.path());
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, "config.json.corrupt-4.bak");
    EXPECT_EQ(read_file(dir / *third), broken + "x");
    EXPECT_EQ(read_file(dir / "config.json.corrupt-3.bak"), broken + "y");
    EXPECT_EQ(entries(dir.path()),
              (std::set<std::string>{kConfigFile, kConfigCorruptFile, "config.json.corrupt-2.bak",
                                     "config.json.corrupt-3.bak", "config.json.corrupt-4.bak"}))
        << "no temporary file is left";
}

TEST(ConfigStorage, KeptCopyNames) {
    // The first copy has no number in its name; numbering starts with the second.
    EXPECT_EQ(kept_copy_name(1), "config.json.corrupt.bak");
    EXPECT_EQ(kept_copy_name(2), "config.json.corrupt-2.bak");
    EXPECT_EQ(kept_copy_name(17), "config.json.corrupt-17.bak");
}

TEST(ConfigStorage, SetAsideWithoutReadableFileKeepsOlderCopy) {
    TempDir dir;
    write_file(dir / kConfigCorruptFile, "older");
    Result<std::string> absent = set_aside_unreadable_config(dir.path());
    // With no file to set aside the call fails and must not touch or replace the copy from
    // earlier.
    EXPECT_FALSE(absent);
    EXPECT_EQ(read_file(dir / kConfigCorruptFile), "older");

    fs::create_directory(dir / kConfigFile);
    Result<std::string> folder = set_aside_unreadable_config(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find(std::strerror(EISDIR)), std::string::npos) << folder.error();
    EXPECT_EQ(read_file(dir / kConfigCorruptFile), "older");
    // A failed attempt leaves no empty or partial copy: only the two entries made by the test
    // exist.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{kConfigFile, kConfigCorruptFile}));
}

}  // namespace
}  // namespace lumaret::config
