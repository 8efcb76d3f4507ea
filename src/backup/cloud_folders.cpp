/*
 * Looks for folders that cloud-storage clients keep in sync and turns each hit into a
 * CloudLocation pointing at the archive sub-folder inside it. discover_cloud_locations probes the
 * providers in a fixed order and passes candidates through one LocationList, which drops repeats,
 * so the order of the probes decides which provider and label a folder found twice keeps.
 * Nextcloud takes a longer way: its configuration is read as text, nextcloud_local_paths extracts
 * the candidates, and the first existing one is offered. Nothing is created on disk, and a file
 * system error ends a probe quietly instead of throwing.
 */
#include "backup/cloud_folders.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/text.h"

namespace lumaret::backup {
namespace fs = std::filesystem;
namespace {

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// Keeps locations in the order they are added. Two folders count as the same when their full paths
// match after lower-casing; links are not resolved, so a link and its target stay separate
// entries.
class LocationList {
  public:
    void add(std::string provider, std::string label, const fs::path& folder) {
        fs::path path = folder / kCloudBackupSubfolder;
        // The key is lower-cased text, while list_ keeps the path as found. With
        // OneDrive=/home/u/OneDrive, the later probe of ~/OneDrive yields the same key and is
        // dropped.
        std::string key = platform::text::to_lower(platform::text::make_valid_utf8(path.string()));
        if (!seen_.insert(key).second) {
            return;
        }
        list_.push_back(CloudLocation{std::move(provider), std::move(label), std::move(path)});
    }
    void add_if_dir(const std::string& provider, const std::string& label, const fs::path& folder) {
        if (is_dir(folder)) {
            add(provider, label, folder);
        }
    }
    // Moves the list out, so it is called once, at the end.
    std::vector<CloudLocation> take() { return std::move(list_); }

  private:
    std::vector<CloudLocation> list_;
    std::set<std::string> seen_;
};

// Mounted volumes in name order, so the list does not depend on the order
// the file system lists them in.
std::vector<fs::path> volumes_under(const fs::path& parent) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (is_dir(it->path())) {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// A carriage return is stripped at the end only: read_text opens the file in binary mode, so a
// file with CRLF line ends leaves one on each line.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

}  // namespace

std::vector<fs::path> nextcloud_local_paths(std::string_view config_text) {
    std::vector<fs::path> out;
    std::istringstream in{std::string(config_text)};
    std::string line;
    while (std::getline(in, line)) {
        // Lines without '=', such as section headers, are skipped. Splitting at the first one
        // keeps any further '=' inside the folder's path.
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = trim(std::string_view(line).substr(0, eq));
        // Keys look like 0\Folders\1\localPath.
        auto slash = key.find_last_of('\\');
        std::string leaf = slash == std::string::npos ? key : key.substr(slash + 1);
        if (leaf != "localPath") {
            continue;
        }
        std::string value = trim(std::string_view(line).substr(eq + 1));
        // /home/u/Nextcloud/ becomes /home/u/Nextcloud, while the length test keeps a bare / from
        // becoming empty.
        while (value.size() > 1 && value.back() == '/') {
            value.pop_back();
        }
        if (!value.empty()) {
            out.emplace_back(value);
        }
    }
    return out;
}

std::vector<CloudLocation> discover_cloud_locations(const platform::Machine& machine) {
    std::vector<fs::path> parents;
    if (auto user = machine.env("USER"); user && !user->empty()) {
        parents.push_back(fs::path("/media") / *user);
        parents.push_back(fs::path("/run/media") / *user);
    }
    return discover_cloud_locations(machine, parents);
}

std::vector<CloudLocation> discover_cloud_locations(const platform::Machine& machine,
                                                    const std::vector<fs::path>& volume_parents) {
    LocationList list;
    for (const auto& parent : volume_parents) {
        for (const auto& volume : volumes_under(parent)) {
            for (const char* name : {"My Drive", "Drive của tôi"}) {
                fs::path folder = volume / name;
                if (is_dir(folder)) {
                    // The path goes into the label because several volumes can each hold such a
                    // folder.
                    list.add("Google Drive", "Google Drive (" + folder.string() + ")", folder);
                }
            }
        }
    }
    std::optional<fs::path> home = machine.home_dir();
    // An empty home would make the paths below relative to the current directory.
    if (home && home->empty()) {
        home.reset();
    }
    if (home) {
        list.add_if_dir("Google Drive", "Google Drive", *home / "Google Drive");
    }
    const std::pair<const char*, const char*> onedrive[] = {
        {"OneDrive", "OneDrive"},
        {"OneDriveCommercial", "OneDrive Work"},
        {"OneDriveConsumer", "OneDrive"},
    };
    for (const auto& [variable, label] : onedrive) {
        if (auto value = machine.env(variable); value && !value->empty()) {
            list.add_if_dir("OneDrive", label, fs::path(*value));
        }
    }
    if (home) {
        // The folder of the common Linux OneDrive client.
        list.add_if_dir("OneDrive", "OneDrive", *home / "OneDrive");
        list.add_if_dir("Dropbox", "Dropbox", *home / "Dropbox");
    }
    std::optional<fs::path> nextcloud;
    if (auto config = machine.user_config_dir(); config && !config->empty()) {
        if (auto text = read_text(*config / "Nextcloud" / "nextcloud.cfg")) {
            for (const auto& path : nextcloud_local_paths(*text)) {
                if (is_dir(path)) {
                    nextcloud = path;
                    break;
                }
            }
        }
    }
    // Reached when the configuration is missing or names no existing folder; add_if_dir below
    // checks that this default exists.
    if (!nextcloud && home) {
        nextcloud = *home / "Nextcloud";
    }
    if (nextcloud) {
        list.add_if_dir("Nextcloud", "Nextcloud", *nextcloud);
    }
    return list.take();
}

}  // namespace lumaret::backup
