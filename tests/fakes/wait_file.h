#pragma once
// Waiting for a file to appear in, or leave, a folder: inotify events, with
// a deadline only as a safeguard against a test that would hang.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace lumaret::testing {

// Waits until `condition` holds, re-checking on every change in `folder`.
// False if it still does not after `patience`.
inline bool wait_in_folder(const std::filesystem::path& folder,
                           const std::function<bool()>& condition,
                           std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) {
        return condition();
    }
    inotify_add_watch(
        fd, folder.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool met = condition();
    while (!met) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char buffer[4096];
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
        }
        met = condition();
    }
    close(fd);
    return met;
}

inline bool wait_for_file(const std::filesystem::path& path,
                          std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    return wait_in_folder(
        path.parent_path(), [&] { return std::filesystem::exists(path); }, patience);
}

inline bool wait_for_removal(const std::filesystem::path& path,
                             std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    return wait_in_folder(
        path.parent_path(), [&] { return !std::filesystem::exists(path); }, patience);
}

}  // namespace lumaret::testing
