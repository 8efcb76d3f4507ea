// The configuration's absorbed failures: each is logged once, with its
// reason, and no password reaches the log in any form.

#include <gtest/gtest.h>

#include <cstring>
#include <system_error>

#include "config/json.h"
#include "config/load.h"
#include "config/profiles.h"
#include "config/storage.h"
#include "fakes/fakes.h"
#include "fakes/log_capture.h"
#include "util/hex.h"

namespace lumaret::config {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeDataProtection;
using lumaret::testing::FakeSleeper;
using lumaret::testing::LogCapture;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;

// Both the saved configuration and the broken file carry this text, so one search term serves
// every check for a leak.
constexpr const char* kSecret = "s3cret-passw0rd";

// Builds one account with a complete HTTP proxy and makes it the active one. The tests search the
// log for this id, so changing it here means changing it there.
AppConfig config_with_password() {
    AccountProfile account;
    account.id = "aaaaaaaaaaaa";
    account.name = "Sales";
    account.proxy.kind = ProxyKind::Http;
    account.proxy.host = "proxy.example";
    account.proxy.port = "8080";
    account.proxy.username = "user";
    account.proxy.password = kSecret;
    AppConfig config;
    config.accounts.push_back(account);
    config.active_account_id = account.id;
    return config;
}

// Hex digits of the raw bytes of the text. The cast is needed because to_hex takes bytes while a
// string_view holds char.
std::string hex_of(std::string_view text) {
    return to_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Looks for three forms: the plain text, its bytes as hex, and the prefix of a stored password.
// The prefix catches a logged blob whatever its digits are.
void expect_no_secret(const LogCapture& capture) {
    EXPECT_FALSE(capture.mentions(kSecret));
    EXPECT_FALSE(capture.mentions(hex_of(kSecret)));
    EXPECT_FALSE(capture.mentions("dpapi:"));
}

TEST(ConfigLogging, PasswordThatCannotBeProtectedIsLoggedByWorkspaceOnly) {
    TempDir dir;
    FakeDataProtection protection;
    // Only protecting fails. The save still has to succeed, because a password that cannot be
    // protected is left out of the file instead of stopping the write.
    protection.fail_protect = true;
    LogCapture capture;
    ASSERT_TRUE(save_config(dir.path(), config_with_password(), protection).ok());
    // Each text is found once and the capture holds a single line, so the id and the reason must
    // stand in that same line.
    EXPECT_EQ(capture.count(log::kConfig, "aaaaaaaaaaaa"), 1u);
    EXPECT_EQ(capture.count(log::kConfig, "protection unavailable"), 1u);
    EXPECT_EQ(capture.lines().size(), 1u);
    expect_no_secret(capture);
}

TEST(ConfigLogging, PasswordThatCannotBeDecryptedIsDroppedAndLoggedOnce) {
    TempDir dir;
    FakeDataProtection mine(1);
    ASSERT_TRUE(save_config(dir.path(), config_with_password(), mine).ok());

    // The fake ties a blob to its user number: what user 1 protected does not open for user 2. The
    // capture starts after the save, so it holds only what the load logs.
    FakeDataProtection other_user(2);
    FakeSleeper sleeper;
    LogCapture capture;
    AppConfig loaded = load_config(dir.path(), other_user, sleeper);
    // The account itself survives; only its plain password is missing.
    ASSERT_EQ(loaded.accounts.size(), 1u);
    EXPECT_FALSE(loaded.accounts[0].proxy.password.has_value());
    EXPECT_EQ(capture.count(log::kConfig, "aaaaaaaaaaaa"), 1u);
    expect_no_secret(capture);
}

// The text breaks off after a comma with the outer object still open. The parser has therefore
// read the password before it fails, and a message that quoted its input would show it.
TEST(ConfigLogging, BrokenFileIsLoggedOnceWithItsReasonButNotItsContent) {
    TempDir dir;
    // Valid JSON up to the password, so only the file's content holds it.
    write_file(dir / kConfigFile,
               std::string(R"({"accounts": [{"id": "aaaaaaaaaaaa", "proxy_password": ")") +
                   kSecret + "\"}], ");
    FakeDataProtection protection;
    FakeSleeper sleeper;
    LogCapture capture;
    (void)load_config(dir.path(), protection, sleeper);

    EXPECT_EQ(capture.count(log::kConfig, (dir / kConfigFile).string()), 1u);
    EXPECT_EQ(capture.count(log::kConfig, "not valid JSON"), 1u);
    EXPECT_EQ(capture.lines().size(), 1u) << "setting the file aside worked";
    expect_no_secret(capture);
}

TEST(ConfigLogging, UnreadableFileIsLoggedOnce) {
    TempDir dir;
    // A folder under the file's name exists but cannot be read as a file. Unlike a mode without
    // read permission, this also stops root.
    fs::create_directories(dir / kConfigFile);
    FakeDataProtection protection;
    FakeSleeper sleeper;
    LogCapture capture;
    (void)load_config(dir.path(), protection, sleeper);
    EXPECT_EQ(capture.count(log::kConfig, std::strerror(EISDIR)), 1u);
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(ConfigLogging, FailedFirstSaveIsLoggedOnceWithTheReason) {
    TempDir dir;
    // There is no configuration yet, so the load takes the defaults and tries to save them. The
    // folder under the temporary name blocks that save, and its child keeps it from being removed
    // as an empty folder.
    fs::create_directories(dir / kConfigTempFile / "blocker");
    FakeDataProtection protection;
    FakeSleeper sleeper;
    LogCapture capture;
    AppConfig loaded = load_config(dir.path(), protection, sleeper);
    EXPECT_EQ(loaded.accounts.size(), 1u) << "the defaults are used all the same";
    EXPECT_EQ(capture.count(log::kConfig, "Could not save the configuration"), 1u);
    EXPECT_EQ(capture.count(log::kConfig, (dir / kConfigTempFile).string()), 1u);
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(ConfigLogging, ProfileFolderThatCannotBeRemovedIsLoggedOnce) {
    TempDir dir;
    fs::create_directories(dir / "profiles" / "Sales");
    FakeSleeper sleeper;
    LogCapture capture;
    // The remover passed in reports "busy" at each call and deletes nothing, so the retries run to
    // their end. The fake sleeper records the pauses.
    detail::remove_profile_folder(dir / "profiles" / "Sales", sleeper,
                                  [](const fs::path&, std::error_code& ec) {
                                      ec = std::make_error_code(std::errc::device_or_resource_busy);
                                  });
    // Pauses lie between attempts and none follows the last one: three attempts would give two
    // pauses.
    EXPECT_EQ(sleeper.pauses.size(), static_cast<size_t>(kRemoveAttempts - 1));
    EXPECT_EQ(capture.count(log::kConfig, (dir / "profiles" / "Sales").string()), 1u);
    EXPECT_EQ(capture.count(log::kConfig,
                            std::make_error_code(std::errc::device_or_resource_busy).message()),
              1u);
    EXPECT_EQ(capture.lines().size(), 1u);
}

}  // namespace
}  // namespace lumaret::config
