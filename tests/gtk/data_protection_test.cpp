// The real protection backend. These run on a private session bus with no
// keyring daemon, so the Secret Service does not answer unless a test
// provides one.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/dispatch.h"
#include "config/json.h"
#include "config/load.h"
#include "config/storage.h"
#include "fakes/app_harness.h"
#include "fakes/fakes.h"
#include "fakes/pushed_state.h"
#include "platform/gtk/data_protection_linux.h"

namespace lumaret::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Checks LinuxDataProtection with real key files, a real session bus and libsecret, first on
// single blobs and then through saving and loading the configuration. Many tests switch the
// keyring off with the constructor's second argument and see only the key file; others leave it on
// with no service, with one that stays silent, or with libsecret's file keyring. Files live in
// temporary folders, but the environment set by the last test and the backend libsecret picks stay
// for the whole process, so order matters. Tests that need the keyring absent ask
// file_keyring_active and skip themselves.
std::vector<uint8_t> bytes_of(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Lists files and folders alike, relative to root, so a comparison with an exact set also catches
// stray temporary files. An empty set means that nothing was created.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        names.insert(fs::relative(entry.path(), root).string());
    }
    return names;
}

// Keeps the permission bits and drops the file type: a regular file with 0100600 gives 0600. It
// follows symbolic links, as stat does.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Once the file keyring has been chosen it stays chosen for the process, and
// the tests that need "no keyring" would then find one.
bool file_keyring_active() {
    // KeyringHoldsTheKeyWhenItAnswers sets this variable and does not remove it, so its presence
    // shows that the test has run. A value inherited from outside counts as well.
    return std::getenv("SECRET_BACKEND") != nullptr;
}

TEST(DataProtection, KeyFileRoundTrip) {
    TempDir config;
    LinuxDataProtection protection(config.path(), false);
    // The umlaut takes two bytes in UTF-8, so this is 9 bytes long and not plain ASCII.
    const std::vector<uint8_t> plain = bytes_of("p\xc3\xa4ssword");

    Result<std::vector<uint8_t>> blob = protection.protect(plain);
    ASSERT_TRUE(blob.ok()) << blob.error();
    // A version byte, a 12-byte nonce, ciphertext as long as the input and a 16-byte tag: 1 + 12 +
    // 9 + 16 = 38 here.
    EXPECT_EQ(blob->size(), 1 + 12 + plain.size() + 16);
    EXPECT_EQ((*blob)[0], kBlobVersion);
    // The search runs over the whole blob, so the plain text may not show up at any offset.
    EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.end()), blob->end());

    Result<std::vector<uint8_t>> back = protection.unprotect(*blob);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, plain);

    Result<std::vector<uint8_t>> again = protection.protect(plain);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(*again, *blob) << "each blob gets its own nonce";

    // Empty input is valid: it has to give a blob that opens to an empty result, not an error.
    Result<std::vector<uint8_t>> empty = protection.protect({});
    ASSERT_TRUE(empty.ok());
    Result<std::vector<uint8_t>> empty_back = protection.unprotect(*empty);
    ASSERT_TRUE(empty_back.ok());
    EXPECT_TRUE(empty_back->empty());
}

TEST(DataProtection, KeyFileIsPrivateAndTheOnlyFileWritten) {
    TempDir config;
    // "xdg" does not exist yet, so protect has to create it as well as the folder below it.
    LinuxDataProtection protection(config / "xdg", false);
    ASSERT_TRUE(protection.protect(bytes_of("secret")).ok());

    const fs::path key = config / "xdg" / "lumaret-web" / "key";
    EXPECT_EQ(protection.key_file_path(), key);
    // The exact set also fails if a temporary file is left beside the key.
    EXPECT_EQ(tree(config.path()),
              (std::set<std::string>{"xdg", "xdg/lumaret-web", "xdg/lumaret-web/key"}));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(config / "xdg" / "lumaret-web"), 0700u);
    const std::string content = read_file(key);
    ASSERT_EQ(content.size(), 65u);
    // 64 lower-case hex digits and a newline make the 65 characters. The first character outside
    // the hex digits is therefore at index 64, the newline itself.
    EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(content.back(), '\n');
}

TEST(DataProtection, SameFolderSharesTheKeyAnotherFolderDoesNot) {
    TempDir mine;
    TempDir theirs;
    const std::vector<uint8_t> plain = bytes_of("hunter2");
    std::vector<uint8_t> blob;
    {
        // Destroyed before the second object is made, so the key can only reach that one through
        // the file.
        LinuxDataProtection first(mine.path(), false);
        Result<std::vector<uint8_t>> made = first.protect(plain);
        ASSERT_TRUE(made.ok()) << made.error();
        blob = *made;
    }
    const std::string key_before = read_file(mine / "lumaret-web" / "key");

    LinuxDataProtection second(mine.path(), false);
    Result<std::vector<uint8_t>> opened = second.unprotect(blob);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, plain);
    ASSERT_TRUE(second.protect(plain).ok());
    EXPECT_EQ(read_file(mine / "lumaret-web" / "key"), key_before) << "an existing key is kept";

    LinuxDataProtection other_user(theirs.path(), false);
    Result<std::vector<uint8_t>> without_key = other_user.unprotect(blob);
    ASSERT_FALSE(without_key.ok()) << "no key yet: nothing opens";
    // The two failures must stay distinct: with no key the blob may still open later and the code
    // is KeyUnavailable, while a key that does not fit gives DataDamaged, as checked below.
    EXPECT_EQ(without_key.error_code(), ErrorCode::KeyUnavailable) << without_key.error();
    EXPECT_TRUE(tree(theirs.path()).empty()) << "opening never creates a key";
    // Protecting gives this folder a key of its own, which turns the same blob from "no key" into
    // "wrong key".
    ASSERT_TRUE(other_user.protect(plain).ok());
    Result<std::vector<uint8_t>> wrong_key = other_user.unprotect(blob);
    ASSERT_FALSE(wrong_key.ok()) << "a different key does not open it";
    EXPECT_EQ(wrong_key.error_code(), ErrorCode::DataDamaged) << wrong_key.error();
}

TEST(DataProtection, AlteredBlobsAreRejected) {
    TempDir config;
    LinuxDataProtection protection(config.path(), false);
    Result<std::vector<uint8_t>> made = protection.protect(bytes_of("top secret"));
    ASSERT_TRUE(made.ok());
    const std::vector<uint8_t> blob = *made;

    // Flips a single bit in a copy, the smallest change that still has to be noticed.
    auto flipped = [&](size_t at) {
        std::vector<uint8_t> b = blob;
        b[at] ^= 0x01;
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> blob;
    };
    // The 10 bytes of "top secret" make a blob of 39: version at 0, nonce at 1 to 12, ciphertext
    // at 13 to 22 and tag at 23 to 38. Indexes 5 and 14 thus hit nonce and ciphertext. "header
    // only" keeps 28 bytes, one fewer than the 29 of a blob with empty plain text.
    const Case cases[] = {
        {"version", flipped(0)},
        {"nonce", flipped(5)},
        {"ciphertext", flipped(14)},
        {"tag", flipped(blob.size() - 1)},
        {"truncated", std::vector<uint8_t>(blob.begin(), blob.end() - 1)},
        {"extended",
         [&] {
             auto b = blob;
             b.push_back(0);
             return b;
         }()},
        {"header only", std::vector<uint8_t>(blob.begin(), blob.begin() + 28)},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        Result<std::vector<uint8_t>> opened = protection.unprotect(c.blob);
        ASSERT_FALSE(opened.ok()) << c.what;
        EXPECT_EQ(opened.error_code(), ErrorCode::DataDamaged) << c.what << ": " << opened.error();
    }
    // The untouched blob still opens, so the failures above come from the changes and not from a
    // key lost on the way.
    EXPECT_TRUE(protection.unprotect(blob).ok());
}

TEST(DataProtection, UnsafeOrDamagedKeyFileIsRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        std::string content;
        unsigned mode;
    };
    const std::string good(64, 'a');
    // Each row has one kind of defect: the first two have usable text but a mode open to others,
    // the last three have mode 0600 but unusable text.
    const Case cases[] = {
        {"readable by others", good + "\n", 0644}, {"readable by the group", good, 0640},
        {"too short", std::string(62, 'a'), 0600}, {"not hex", std::string(64, 'z'), 0600},
        {"trailing text", good + "xx", 0600},
    };
    for (const Case& c : cases) {
        TempDir config;
        const fs::path key = config / "lumaret-web" / "key";
        write_file(key, c.content);
        fs::permissions(key, static_cast<fs::perms>(c.mode));

        LinuxDataProtection protection(config.path(), false);
        Result<std::vector<uint8_t>> blob = protection.protect(bytes_of("x"));
        EXPECT_FALSE(blob.ok()) << c.what;
        if (!blob.ok()) {
            // The message has to name the file, as that is what the user must find and repair.
            EXPECT_NE(blob.error().find(key.string()), std::string::npos) << blob.error();
        }
        // Refusing means touching nothing: text and mode stay as they were, and no new key or
        // temporary file appears next to it.
        EXPECT_EQ(read_file(key), c.content) << c.what;
        EXPECT_EQ(mode_of(key), c.mode) << c.what;
        EXPECT_EQ(tree(config.path()), (std::set<std::string>{"lumaret-web", "lumaret-web/key"}));
    }

    TempDir config;
    write_file(config / "elsewhere", good);
    // The target is a usable key with a private mode, so the link itself is the one reason left to
    // refuse it.
    fs::permissions(config / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(config / "lumaret-web");
    fs::create_symlink(config / "elsewhere", config / "lumaret-web" / "key");
    LinuxDataProtection protection(config.path(), false);
    EXPECT_FALSE(protection.protect(bytes_of("x")).ok()) << "a symbolic link is not followed";
}

TEST(DataProtection, WithoutKeyringProtectFallsBackToKeyFile) {
    if (file_keyring_active()) {
        GTEST_SKIP() << "the file keyring was chosen earlier in this process";
    }
    TempDir config;
    // The second argument turns the keyring on; with no service on the bus, the attempt has to
    // fail over to the file.
    LinuxDataProtection protection(config.path(), true);
    Result<std::vector<uint8_t>> blob = protection.protect(bytes_of("pw"));
    ASSERT_TRUE(blob.ok()) << blob.error();
    EXPECT_TRUE(fs::exists(config / "lumaret-web" / "key"));

    // Opening the blob with the keyring switched off proves that the key in the file sealed it.
    LinuxDataProtection file_only(config.path(), false);
    Result<std::vector<uint8_t>> back = file_only.unprotect(*blob);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, bytes_of("pw"));
}

// Builds a configuration with one account whose proxy password is in clear text, as it is held in
// memory; save_config is what has to protect it.
config::AppConfig config_with_password(const std::string& password) {
    config::AppConfig config;
    config::AccountProfile account;
    account.id = "aaaaaaaaaaaa";
    account.name = "Work";
    account.folder_name = "Work";
    account.proxy = {config::ProxyKind::Http, "127.0.0.1", "3128", "me", password};
    config.accounts = {account};
    config.active_account_id = account.id;
    return config;
}

// Parses the file without any protection object, so it returns the password as written on disk,
// still in its protected form. A file that does not parse fails the test and gives nullopt.
std::optional<std::string> stored_password(const fs::path& data) {
    Result<config::AppConfig> stored =
        config::parse_config_json(read_file(data / config::kConfigFile));
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? stored->accounts.at(0).proxy.password : std::nullopt;
}

// The key goes away for one run and comes back: the run without it keeps the
// stored password through its saves, and the run after opens it again.
TEST(DataProtection, PasswordSurvivesARunWithoutItsKey) {
    // give_back must undo take_away exactly, because the last part of the test needs the very key
    // that sealed the password.
    struct Case {
        const char* what;
        void (*take_away)(const fs::path& key);
        void (*give_back)(const fs::path& key);
    };
    const Case cases[] = {
        {"key file removed", [](const fs::path& key) { fs::rename(key, key.string() + ".away"); },
         [](const fs::path& key) { fs::rename(key.string() + ".away", key); }},
        {"key file unreadable (open to others)",
         [](const fs::path& key) { fs::permissions(key, static_cast<fs::perms>(0644)); },
         [](const fs::path& key) { fs::permissions(key, static_cast<fs::perms>(0600)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const fs::path data = home / "data";
        const fs::path key = home / "xdg" / "lumaret-web" / "key";
        testing::FakeSleeper sleeper;

        {
            // The first run makes the key and writes the protected password; it ends before the
            // key is taken away.
            LinuxDataProtection first(home / "xdg", false);
            ASSERT_TRUE(config::save_config(data, config_with_password("s3cret"), first).ok());
        }
        const std::optional<std::string> stored = stored_password(data);
        // The prefix shows that the file holds a protected value. Without this check, comparing
        // stored values later could pass on clear text.
        ASSERT_TRUE(stored && stored->starts_with(config::kProtectedPrefix)) << stored.value_or("");
        const std::string key_text = read_file(key);

        c.take_away(key);
        {
            LinuxDataProtection second(home / "xdg", false);
            config::AppConfig loaded = config::load_config(data, second, sleeper);
            ASSERT_EQ(loaded.accounts.size(), 1u);
            // A password that cannot be opened is absent from password, and its stored text waits
            // in locked_password, so the next save can write it back.
            EXPECT_EQ(loaded.accounts[0].proxy.password, std::nullopt);
            EXPECT_EQ(loaded.accounts[0].proxy.locked_password, stored);

            Result<std::optional<std::string>> opened = config::unprotect_password(second, *stored);
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error_code(), ErrorCode::KeyUnavailable) << opened.error();

            // Changing an unrelated setting shows that the save really rewrote the file while the
            // protected text went through unchanged.
            loaded.settings.theme = "dark";
            ASSERT_TRUE(config::save_config(data, loaded, second).ok());
            EXPECT_EQ(stored_password(data), stored);
            EXPECT_NE(read_file(data / config::kConfigFile).find("\"dark\""), std::string::npos);
        }
        // Passes if the key is still missing, as in the first case, or still has its old text, as
        // in the second. A new key would make the stored password impossible to open.
        EXPECT_FALSE(fs::exists(key) && read_file(key) != key_text) << "no new key was made";

        c.give_back(key);
        // A fresh object, so a failure to get the key in the second run cannot carry over.
        LinuxDataProtection third(home / "xdg", false);
        config::AppConfig again = config::load_config(data, third, sleeper);
        ASSERT_EQ(again.accounts.size(), 1u);
        EXPECT_EQ(again.accounts[0].proxy.password, "s3cret");
        // Once the password opens, the locked copy is cleared; only one of the two is set.
        EXPECT_EQ(again.accounts[0].proxy.locked_password, std::nullopt);
        EXPECT_EQ(again.settings.theme, "dark");
    }
}

// Owns the Secret Service's bus name and never answers: calls to it are
// queued on a main context that nobody runs.
class SilentSecretService {
  public:
    // A constructor cannot return an error, so each failure is put in failure_ and leaves the
    // object partly built. The destructor therefore checks each member before releasing it.
    SilentSecretService() : context_(g_main_context_new()) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr) {
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        // GDBus delivers calls for an object to the context that was the thread's default when the
        // object was registered. Pushing context_ around connection and registration sends them
        // where nobody runs them.
        g_main_context_push_thread_default(context_);
        // A connection of its own instead of the shared one from g_bus_get, so the service is a
        // separate client on the bus and closing it leaves other users of the shared connection
        // alone.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (connection_ != nullptr) {
            node_ = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.Secret.Service'>"
                "<method name='OpenSession'><arg type='s' direction='in'/>"
                "<arg type='v' direction='in'/><arg type='v' direction='out'/>"
                "<arg type='o' direction='out'/></method>"
                "<method name='SearchItems'><arg type='a{ss}' direction='in'/>"
                "<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
                "</interface></node>",
                nullptr);
            // The handler is empty, so a call would stay unanswered even if the context did run.
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant*, GDBusMethodInvocation*, gpointer) {},
                nullptr,
                nullptr,
                {}};
            registration_ = g_dbus_connection_register_object(
                connection_, "/org/freedesktop/secrets", node_->interfaces[0], &vtable, nullptr,
                nullptr, &error);
        }
        // Popped before any return that follows the push, so the test thread gets its usual
        // default context back on both paths.
        g_main_context_pop_thread_default(context_);
        if (connection_ == nullptr || registration_ == 0) {
            failure_ = error != nullptr ? error->message : "registration failed";
            g_clear_error(&error);
            return;
        }
        // Asks the bus directly instead of through g_bus_own_name, which reports its result
        // through a main loop. The flag 4 means do not queue, so a name in use is refused at once.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) {
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // 1 is the D-Bus reply for having become the primary owner; any other result means that
        // this object does not hold the name.
        if (result != 1) {
            failure_ = "the name is owned already";
        }
    }
    ~SilentSecretService() {
        if (connection_ != nullptr) {
            if (registration_ != 0) {
                g_dbus_connection_unregister_object(connection_, registration_);
            }
            // Closing the connection also makes the bus release the name, so later tests find no
            // Secret Service again.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (node_ != nullptr) {
            g_dbus_node_info_unref(node_);
        }
        g_main_context_unref(context_);
    }
    // Empty when the service is up; tests check it before they rely on the silence.
    const std::string& failure() const { return failure_; }

  private:
    GMainContext* context_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    std::string failure_;
};

// A folder no one can write in, root included: root ignores modes, so it
// gets a read-only file system there instead.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(const fs::path& folder) : path_(folder) {
        fs::create_directories(folder);
        if (::geteuid() != 0) {
            // Read and search stay allowed, so the folder can still be listed, but nothing can be
            // created in it.
            fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        } else if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=16k,mode=0700") ==
                   0) {
            mounted_ = true;
        } else {
            // A root user in a container may lack the right to mount. The reason is kept so the
            // test can skip instead of failing.
            why_not_ = std::string("cannot mount a read-only tmpfs: ") + std::strerror(errno);
        }
    }
    ~ReadOnlyFolder() {
        // Undone before the surrounding TempDir goes, provided this object is declared after it.
        // The lazy unmount works even if something still uses the folder, and the restored mode
        // lets the folder be removed.
        if (mounted_) {
            (void)::umount2(path_.c_str(), MNT_DETACH);
        } else {
            fs::permissions(path_, fs::perms::owner_all);
        }
    }
    // A copy would undo the mount or the mode a second time, and too early for the first object.
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    const fs::path& path() const { return path_; }
    const std::string& why_not() const { return why_not_; }

  private:
    fs::path path_;
    // Tells the destructor which of the two methods was used.
    bool mounted_ = false;
    std::string why_not_;
};

// No keyring on the bus and no way to make the key folder: a password the
// user saves stays out of "config.json", never in plain text, the rest of
// the change is saved, and the user is told in the interface's language.
TEST(DataProtection, WithNoKeyAtAllASavedPasswordIsLeftOutAndTheUserTold) {
    if (file_keyring_active()) {
        GTEST_SKIP() << "the file keyring was chosen earlier in this process";
    }
    TempDir home;
    ReadOnlyFolder config(home / "config");
    if (!config.why_not().empty()) {
        GTEST_SKIP() << config.why_not();
    }
    // Checks the premise by trying it: if this mkdir worked, the key could be stored and the rest
    // of the test would prove nothing.
    ASSERT_FALSE(::mkdir((config.path() / "probe").c_str(), 0700) == 0)
        << "the folder can be written to";
    LinuxDataProtection protection(config.path(), true);
    // Only start and end of the message are fixed; the reason between them comes from the system
    // and is checked separately, by the folder it names.
    struct Case {
        const char* language;
        std::string start;
        std::string end;
    };
    const Case cases[] = {
        {"en", "The proxy password of \"Sales\" could not be stored safely: ",
         ". It is left out of the settings file and stays in use while the program runs; enter "
         "it again after a restart."},
        {"vi", "Không thể lưu an toàn mật khẩu proxy của \"Sales\": ",
         ". Mật khẩu không được ghi vào tệp cài đặt, vẫn được dùng khi chương trình còn chạy; "
         "hãy nhập lại sau khi khởi động lại."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // The harness gets the real protection, so saving an account runs into the real failure
        // while the rest of the program is faked.
        testing::AppHarness h(2, &protection);
        auto sidebar = std::make_shared<testing::ViewRecord>();
        h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
        h.ctx.app.config.settings.language = c.language;
        // The same kind of JSON message the sidebar sends, so the test covers the path from the
        // user's action to the file.
        LoopEvent save(AppEvent(events::SidebarMessage{
            R"({"action":"save_account","id":"b","name":"Sales","color":"#FF3B30",)"
            R"("auto_wake":false,"proxy":{"kind":"http","host":"127.0.0.1","port":"3128",)"
            R"("username":"me","password":"pw never in clear"}})"}));
        app::handle_event(h.ctx, save);
        h.settle();

        const std::string file = read_file(h.dir / config::kConfigFile);
        // Searches the raw text first, which would also find the password under an unexpected
        // field; the parsed checks below then show that the rest of the change was saved.
        EXPECT_EQ(file.find("pw never in clear"), std::string::npos) << file;
        Result<config::AppConfig> stored = config::parse_config_json(file);
        ASSERT_TRUE(stored.ok()) << stored.error();
        const config::AccountProfile& b = stored->accounts.at(1);
        EXPECT_EQ(b.name, "Sales");
        EXPECT_EQ(b.color, "#FF3B30");
        EXPECT_EQ(b.proxy.host, "127.0.0.1");
        EXPECT_EQ(b.proxy.username, "me");
        EXPECT_EQ(b.proxy.password, std::nullopt);
        // In memory the password stays, so the proxy goes on working until the program ends.
        EXPECT_EQ(h.ctx.app.config.accounts.at(1).proxy.password, "pw never in clear");

        const auto pushed = testing::pushed_snapshots(*sidebar);
        ASSERT_FALSE(pushed.empty());
        // The newest snapshot counts, since earlier ones may have been pushed before the save
        // failed.
        const nlohmann::json banner = pushed.back()["backup_toast"];
        ASSERT_TRUE(banner.is_object()) << pushed.back().dump();
        EXPECT_EQ(banner["ok"], false);
        const std::string message = banner["message"];
        EXPECT_TRUE(message.starts_with(c.start)) << message;
        EXPECT_TRUE(message.ends_with(c.end)) << message;
        // Why: neither the keyring nor the key folder could be had.
        EXPECT_NE(message.find((config.path() / "lumaret-web").string()), std::string::npos)
            << message;
        // The failed attempt left nothing behind, not even an empty key folder.
        EXPECT_TRUE(tree(config.path()).empty());
    }
}

TEST(DataProtection, HungKeyringIsCutShortAndKeyFileServes) {
    if (file_keyring_active()) {
        GTEST_SKIP() << "the file keyring was chosen earlier in this process";
    }
    SilentSecretService service;
    ASSERT_EQ(service.failure(), "");

    TempDir config;
    // The limit of 200 ms is what ends the wait, since the service does not reply. It also keeps
    // the test short.
    LinuxDataProtection protection(config.path(), true, std::chrono::milliseconds(200));
    Result<std::vector<uint8_t>> blob = protection.protect(bytes_of("pw"));
    ASSERT_TRUE(blob.ok()) << blob.error();
    EXPECT_TRUE(fs::exists(config / "lumaret-web" / "key"));
    // The same object opens the blob again, so the silent keyring may not get in the way of
    // unprotect either.
    Result<std::vector<uint8_t>> back = protection.unprotect(*blob);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, bytes_of("pw"));

    // With no usable key file either, the failure names the keyring's silence.
    TempDir refused;
    write_file(refused / "lumaret-web" / "key", std::string(64, 'a'));
    // A mode open to others makes this key file unusable, so both sources of a key fail and the
    // error has to explain the first one too.
    fs::permissions(refused / "lumaret-web" / "key", static_cast<fs::perms>(0644));
    LinuxDataProtection stuck(refused.path(), true, std::chrono::milliseconds(200));
    Result<std::vector<uint8_t>> failed = stuck.protect(bytes_of("pw"));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("The keyring did not answer within 200 ms"), std::string::npos)
        << failed.error();
}

// Must match the schema name and the "purpose" attribute under which the key is stored; otherwise
// keyring_holds_key would find nothing and its negative checks would pass for the wrong reason.
const SecretSchema* test_key_schema() {
    static const SecretSchema schema = [] {
        // Zeroing the struct leaves the name of the next attribute null, which is how libsecret
        // finds the end of the list.
        SecretSchema s{};
        s.name = kKeySchemaName;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "purpose";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// libsecret's file keyring keeps allocations for the life of the process once
// it is set up; they are not leaks of ours.
class LeakCheckPause {
  public:
#if defined(__SANITIZE_ADDRESS__)
    // Allocations this thread makes until the destructor runs are not reported as leaks, so keep
    // the scope of such an object narrow.
    LeakCheckPause() {
        __lsan_disable();
    }
    ~LeakCheckPause() {
        __lsan_enable();
    }
#else
    LeakCheckPause() = default;
#endif
    LeakCheckPause(const LeakCheckPause&) = delete;
    LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};

// Asks libsecret directly, independent of the class under test. The error is not requested, so a
// failed lookup also reads as "no key".
bool keyring_holds_key() {
    gchar* text = secret_password_lookup_sync(test_key_schema(), nullptr, nullptr, "purpose",
                                              "proxy-passwords", nullptr);
    bool found = text != nullptr;
    secret_password_free(text);
    return found;
}

// Kept last: once chosen, libsecret's file keyring serves the whole process.
TEST(DataProtection, KeyringHoldsTheKeyWhenItAnswers) {
    TempDir keyring;
    const fs::path keyring_file = keyring / "keyring.file";
    // Set before the calls below, because libsecret reads these variables when it picks and opens
    // its backend.
    setenv("SECRET_BACKEND", "file", 1);
    setenv("SECRET_FILE_TEST_PATH", keyring_file.c_str(), 1);
    setenv("SECRET_FILE_TEST_PASSWORD", "test keyring password", 1);

    // Probe: does this libsecret honour the file keyring in this process?
    GError* error = nullptr;
    static const SecretSchema probe = [] {
        SecretSchema s{};
        s.name = "QuorrelVane.LumaretWeb.Probe";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "probe";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    gboolean stored = FALSE;
    {
        // Covers just the first store, the call that sets up the file keyring.
        [[maybe_unused]] LeakCheckPause pause;
        stored = secret_password_store_sync(&probe, SECRET_COLLECTION_DEFAULT, "probe", "x",
                                            nullptr, &error, "probe", "yes", nullptr);
    }
    g_clear_error(&error);
    // A successful store is not enough, as another backend could have taken the item; the file at
    // the chosen path shows that this one did.
    if (!stored || !fs::exists(keyring_file)) {
        GTEST_SKIP() << "libsecret did not use its file keyring here (it keeps the first "
                        "backend it chose in a process; run this test on its own)";
    }
    // The probe was stored under another schema and must not count as the key, so the keyring
    // starts without one.
    ASSERT_FALSE(keyring_holds_key());

    // A key file from a time without keyring stays in use while the keyring
    // has no key, so its passwords still open.
    TempDir with_file;
    std::vector<uint8_t> old_blob;
    {
        // Makes a key file with the keyring switched off, as an earlier run without a keyring
        // would have left it.
        LinuxDataProtection file_only(with_file.path(), false);
        Result<std::vector<uint8_t>> made = file_only.protect(bytes_of("old"));
        ASSERT_TRUE(made.ok());
        old_blob = *made;
    }
    {
        LinuxDataProtection both(with_file.path(), true);
        Result<std::vector<uint8_t>> made = both.protect(bytes_of("new"));
        ASSERT_TRUE(made.ok()) << made.error();
        EXPECT_FALSE(keyring_holds_key()) << "the existing key file was used";
        // A second proof that the file's key was used: an object that cannot see the keyring opens
        // the new blob.
        LinuxDataProtection file_only(with_file.path(), false);
        EXPECT_TRUE(file_only.unprotect(*made).ok());
    }

    // No key anywhere: the new key goes to the keyring, not to a file.
    TempDir first_config;
    std::vector<uint8_t> blob;
    {
        LinuxDataProtection protection(first_config.path(), true);
        Result<std::vector<uint8_t>> made = protection.protect(bytes_of("keyring pw"));
        ASSERT_TRUE(made.ok()) << made.error();
        blob = *made;
    }
    EXPECT_TRUE(keyring_holds_key());
    // Not even an empty key folder may remain when the keyring takes the key.
    EXPECT_TRUE(tree(first_config.path()).empty());

    // The key follows the keyring, whatever the configuration folder.
    TempDir second_config;
    LinuxDataProtection second(second_config.path(), true);
    Result<std::vector<uint8_t>> opened = second.unprotect(blob);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, bytes_of("keyring pw"));
    // The same folder with the keyring switched off has no key at all, so the result is
    // KeyUnavailable and not DataDamaged.
    LinuxDataProtection without_keyring(second_config.path(), false);
    Result<std::vector<uint8_t>> unreachable = without_keyring.unprotect(blob);
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error_code(), ErrorCode::KeyUnavailable) << unreachable.error();

    // A run with the keyring out of reach keeps the password it protects,
    // and the next run with the keyring opens it.
    {
        TempDir data;
        testing::FakeSleeper sleeper;
        // Saved through the keyring's key, then loaded and saved again by an object that cannot
        // reach it; the stored text must come through unchanged.
        ASSERT_TRUE(config::save_config(data.path(), config_with_password("kr pw"), second).ok());
        const std::optional<std::string> stored = stored_password(data.path());
        config::AppConfig loaded = config::load_config(data.path(), without_keyring, sleeper);
        EXPECT_EQ(loaded.accounts.at(0).proxy.password, std::nullopt);
        ASSERT_TRUE(config::save_config(data.path(), loaded, without_keyring).ok());
        EXPECT_EQ(stored_password(data.path()), stored);
        // A new object has to fetch the key from the keyring again, as the next start of the
        // program would.
        LinuxDataProtection back(second_config.path(), true);
        EXPECT_EQ(config::load_config(data.path(), back, sleeper).accounts.at(0).proxy.password,
                  "kr pw");
    }

    // With both keys present, blobs made under either still open.
    LinuxDataProtection both(with_file.path(), true);
    EXPECT_TRUE(both.unprotect(old_blob).ok());
    EXPECT_TRUE(both.unprotect(blob).ok());
}

}  // namespace
}  // namespace lumaret::platform
