/*
 * Builds expected sidebar commands for tests and prints them legibly when a comparison fails.
 * command() starts from the row app::command_rows() holds for an action, so the row index and the
 * argument order come from the application's own table and a test names only the arguments it
 * cares about. PrintTo turns a command into one line of text.
 */
#pragma once
// Sidebar commands as the application's table reads them, for expectations.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/actions.h"
#include "app/commands.h"
#include "sidebar/command.h"

namespace lumaret::sidebar {

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Command. An action x with a string and a flag prints as x(id="a", on=true); a value of a type
// not tested for below leaves just its name.
inline void PrintTo(const Command& command, std::ostream* os) {
    *os << command.action << "(";
    bool first = true;
    for (const auto& [name, value] : command.args.values()) {
        *os << (first ? "" : ", ") << name;
        first = false;
        if (auto* text = std::get_if<std::string>(&value)) {
            *os << "=\"" << *text << "\"";
        } else if (auto* flag = std::get_if<bool>(&value)) {
            *os << "=" << (*flag ? "true" : "false");
        } else if (auto* index = std::get_if<uint64_t>(&value)) {
            *os << "=" << *index;
        } else if (auto* maybe = std::get_if<std::optional<std::string>>(&value)) {
            *os << "=" << (*maybe ? "\"" + **maybe + "\"" : std::string("null"));
        } else if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
            *os << "=" << ::testing::PrintToString(*list);
        } else if (auto* proxy = std::get_if<config::ProxySettings>(&value)) {
            *os << "={" << config::proxy_kind_name(proxy->kind) << " " << proxy->host << ":"
                << proxy->port << "}";
        } else if (auto* s = std::get_if<config::AppSettings>(&value)) {
            *os << "={theme=" << s->theme << " language=" << s->language
                << " auto_sleep_minutes=" << s->auto_sleep_minutes
                << " keep_alive_hours=" << s->keep_alive_hours
                << " stable_user_agent=" << s->stable_user_agent << "}";
        }
    }
    *os << ")";
}

}  // namespace lumaret::sidebar

namespace lumaret::testing {

// The command `action` with the `given` arguments and every other one at
// its type's default.
inline sidebar::Command command(std::string_view action,
                                std::vector<std::pair<std::string, sidebar::ArgValue>> given = {}) {
    auto rows = app::command_rows();
    for (size_t row = 0; row < rows.size(); ++row) {
        const auto& spec = rows[row].spec;
        if (spec.action != action) {
            continue;
        }
        std::vector<std::pair<std::string, sidebar::ArgValue>> values;
        size_t used = 0;
        // Walking the table's arguments, not the given ones, keeps the values in table order
        // however the caller listed them.
        for (const auto& arg : spec.args) {
            sidebar::ArgValue value = sidebar::default_arg(arg.type);
            for (const auto& [name, v] : given) {
                if (name == arg.name) {
                    value = v;
                    ++used;
                }
            }
            values.emplace_back(std::string(arg.name), std::move(value));
        }
        // Only matched names are counted: two given with one misspelt makes 1 against 2. The test
        // fails, but the command is still returned.
        EXPECT_EQ(used, given.size()) << "an argument " << action << " does not have";
        return sidebar::Command{row, std::string(action), sidebar::CommandArgs(std::move(values))};
    }
    // Marks the test failed without leaving the function, which has to return a value.
    ADD_FAILURE() << "no command " << action;
    return {};
}

}  // namespace lumaret::testing
