#include "backup/backup_folder.h"

#include "platform/text.h"
#include "util/ascii.h"

namespace lumaret::backup {
namespace {

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    // A folder name is bytes to the file system: never rewrite them, only
    // trim what surely is white space.
    std::string t = platform::text::is_valid_utf8(*text) ? platform::text::strip_white(*text)
                                                         : trim_ascii(*text);
    if (t.empty()) {
        return std::nullopt;
    }
    return t;
}

}  // namespace

std::optional<std::filesystem::path> effective_backup_folder(const config::AccountProfile& account,
                                                             const config::AppSettings& settings) {
    if (auto own = trimmed(account.backup_dir)) {
        return std::filesystem::path(*own);
    }
    if (auto fallback = trimmed(settings.default_backup_dir)) {
        return std::filesystem::path(*fallback);
    }
    return std::nullopt;
}

}  // namespace lumaret::backup
