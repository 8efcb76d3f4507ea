/*
 * Runs a table of settings through effective_backup_folder to check which folder an account backs
 * up to: its own if that is not blank, else the application default, else none.
 */
#include "backup/backup_folder.h"

#include <gtest/gtest.h>

namespace lumaret::backup {
namespace {

TEST(EffectiveBackupFolder, OwnFolderThenDefaultThenNone) {
    struct Case {
        const char* label;
        std::optional<std::string> own;
        std::optional<std::string> fallback;
        std::optional<std::filesystem::path> expected;
    };
    // U+3000 is a white space character outside ASCII; the second row yields "/cloud" only if it
    // counts as blank too.
    const std::vector<Case> cases = {
        {"own folder, trimmed", " /cloud/a\t", "/cloud", "/cloud/a"},
        {"blank own folder falls back", " \u3000", " /cloud ", "/cloud"},
        {"no own folder falls back", std::nullopt, "/cloud", "/cloud"},
        {"both blank", "  ", "\n", std::nullopt},
        {"neither set", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        config::AccountProfile account;
        account.backup_dir = c.own;
        config::AppSettings settings;
        settings.default_backup_dir = c.fallback;
        EXPECT_EQ(effective_backup_folder(account, settings), c.expected) << c.label;
    }
}

}  // namespace
}  // namespace lumaret::backup
