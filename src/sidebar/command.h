#pragma once
// The commands the sidebar page posts to the host: one JSON object each,
// named by its "action" key. The commands themselves are rows of a table
// (their action, typed arguments and handler) kept by the application; this
// is the reader that any such table drives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/model.h"
#include "util/result.h"

namespace lumaret::sidebar {

enum class ArgType {
    Text,        // a string
    TextOrNull,  // a string or null
    Boolean,
    Index,     // a non-negative integer (any size a list index can have)
    TextList,  // an array of strings
    Proxy,     // a proxy object ("kind", "host", "port", "username", "password")
    Settings,  // the settings modal's object
};

struct ArgSpec {
    std::string_view name;
    ArgType type;
    // Optional arguments take their type's default when absent: "", null,
    // false, 0, [], a proxy of kind "none", the settings' defaults.
    bool required = true;
};

struct CommandSpec {
    std::string_view action;
    std::vector<ArgSpec> args;
};

using ArgValue = std::variant<std::string, std::optional<std::string>, bool, uint64_t,
                              std::vector<std::string>, config::ProxySettings, config::AppSettings>;

// A command's arguments: every one it declares, in the declared order.
class CommandArgs {
  public:
    CommandArgs() = default;
    explicit CommandArgs(std::vector<std::pair<std::string, ArgValue>> values)
        : values_(std::move(values)) {}

    // The named argument; asking for one the command does not declare, or with the
    // wrong type, is a programming error (std::bad_variant_access).
    const std::string& text(std::string_view name) const { return get<std::string>(name); }
    const std::optional<std::string>& text_or_null(std::string_view name) const {
        return get<std::optional<std::string>>(name);
    }
    bool boolean(std::string_view name) const { return get<bool>(name); }
    uint64_t index(std::string_view name) const { return get<uint64_t>(name); }
    const std::vector<std::string>& texts(std::string_view name) const {
        return get<std::vector<std::string>>(name);
    }
    const config::ProxySettings& proxy(std::string_view name) const {
        return get<config::ProxySettings>(name);
    }
    const config::AppSettings& settings(std::string_view name) const {
        return get<config::AppSettings>(name);
    }

    const std::vector<std::pair<std::string, ArgValue>>& values() const { return values_; }
    bool operator==(const CommandArgs&) const = default;

  private:
    template <typename T>
    const T& get(std::string_view name) const {
        for (const auto& [key, value] : values_) {
            if (key == name) {
                return std::get<T>(value);
            }
        }
        throw std::bad_variant_access();
    }

    std::vector<std::pair<std::string, ArgValue>> values_;
};

struct Command {
    size_t row = 0;  // the index of its spec in the table
    std::string action;
    CommandArgs args;
    bool operator==(const Command&) const = default;
};

inline constexpr size_t kSidebarMaxDepth = 128;

// The default value of an argument type.
ArgValue default_arg(ArgType type);

// Strict: an unknown action (names match case-sensitively), a missing,
// repeated or mistyped argument, a negative or fractional integer, nesting
// deeper than kSidebarMaxDepth, or trailing text fails. Keys a command does
// not define are ignored, also when repeated.
Result<Command> parse_command(std::string_view text, std::span<const CommandSpec> table);

}  // namespace lumaret::sidebar
