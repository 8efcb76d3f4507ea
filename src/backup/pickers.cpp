/*
 * Fills in the chooser descriptions for a backup folder and a backup archive; a start folder is
 * set only after it was found to be an existing directory.
 */
#include "backup/pickers.h"

#include <system_error>

namespace lumaret::backup {
namespace fs = std::filesystem;
namespace {

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

std::optional<fs::path> folder_chooser_start(const std::optional<std::string>& start) {
    if (!start || start->empty()) {
        return std::nullopt;
    }
    fs::path path(*start);
    // "a/b/" names b, not an empty last component.
    if (!path.has_filename() && path.has_parent_path()) {
        // A bare / is its own parent, so it passes through here unchanged.
        path = path.parent_path();
    }
    if (is_dir(path)) {
        return path;
    }
    // Goes up one level only: with /b existing and /b/x missing, /b/x starts in /b, but /b/x/y
    // gives none, since its parent is missing too.
    if (path.has_parent_path() && is_dir(path.parent_path())) {
        return path.parent_path();
    }
    return std::nullopt;
}

platform::ChooserSpec backup_folder_chooser(const std::optional<std::string>& start) {
    platform::ChooserSpec spec;
    spec.kind = platform::ChooserSpec::Kind::Folder;
    spec.title = kFolderChooserTitle;
    spec.start_folder = folder_chooser_start(start);
    return spec;
}

platform::ChooserSpec backup_zip_chooser(const std::optional<fs::path>& folder) {
    platform::ChooserSpec spec;
    spec.kind = platform::ChooserSpec::Kind::OpenFile;
    spec.title = kZipChooserTitle;
    spec.filter_name = kZipFilterName;
    spec.filter_pattern = kZipFilterPattern;
    if (folder && is_dir(*folder)) {
        spec.start_folder = *folder;
    }
    return spec;
}

}  // namespace lumaret::backup
