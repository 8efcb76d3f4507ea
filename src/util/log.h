#pragma once
// Log lines for failures the program absorbs and for what it did about them.
//
// Every module logs under a domain of its own, through one sink chosen at
// start-up (the GLib writer on Linux, which reaches the journal or standard
// error). Until then, and in tests, lines go to standard error.
//
// NEVER log a secret: no passwords (plain or protected), keys, cookies, proxy
// addresses that carry credentials, or page content (chat text, page titles,
// notification texts, page messages). Paths, error texts, ids, counts and
// states are fine.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumaret::log {

enum class Level { Debug, Info, Warning, Error };

// "debug", "info", "warning", "error".
std::string_view level_name(Level level);

// Domains of the program's modules; any other text works as well.
inline constexpr std::string_view kApp = "app";
inline constexpr std::string_view kBackup = "backup";
inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kPlatform = "platform";
inline constexpr std::string_view kSidebar = "sidebar";
inline constexpr std::string_view kUpdater = "updater";
inline constexpr std::string_view kWorkspaces = "workspaces";

struct Record {
    Level level;
    std::string_view domain;
    std::string_view message;  // one line's text, without a line break at the end
};

// Called on the thread that logs; it must not log itself.
using Sink = std::function<void(const Record&)>;

// Sets the sink for every later line (an empty one means the default) and
// returns the one it replaces. Meant for start-up and tests; lines logged
// concurrently go to either the old sink or the new one.
Sink replace_sink(Sink sink);

// Writes "lumaret-web[domain] LEVEL: message" as one line to standard error.
void write_to_stderr(const Record& record);

void write(Level level, std::string_view domain, std::string_view message);

namespace detail {

template <typename T>
void append(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        out += value;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += std::string_view(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        out += value.string();  // as it is, not quoted as operator<< would
    } else if constexpr (std::is_arithmetic_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_enum_v<T>) {
        out += std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else {
        static_assert(!sizeof(T), "log messages take text, paths, numbers and enums");
    }
}

template <typename... Parts>
void write_parts(Level level, std::string_view domain, const Parts&... parts) {
    std::string message;
    (append(message, parts), ...);
    write(level, domain, message);
}

}  // namespace detail

// The message is the parts one after another:
//   log::warning(log::kConfig, "Could not save ", path, ": ", error);
template <typename... Parts>
void debug(std::string_view domain, const Parts&... parts) {
    detail::write_parts(Level::Debug, domain, parts...);
}
template <typename... Parts>
void info(std::string_view domain, const Parts&... parts) {
    detail::write_parts(Level::Info, domain, parts...);
}
template <typename... Parts>
void warning(std::string_view domain, const Parts&... parts) {
    detail::write_parts(Level::Warning, domain, parts...);
}
template <typename... Parts>
void error(std::string_view domain, const Parts&... parts) {
    detail::write_parts(Level::Error, domain, parts...);
}

}  // namespace lumaret::log
