// Sidebar commands, read against the application's own command table. Any
// text either fails with a reason or reads as one row's command carrying
// exactly the arguments that row declares, in order and of their types;
// written back as JSON it reads the same, white space around it changes
// nothing and text after it always fails.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "app/actions.h"
#include "check.h"
#include "config/json.h"
#include "util/overloaded.h"

namespace {

using lumaret::fuzz::require;
using lumaret::sidebar::ArgType;
using lumaret::sidebar::ArgValue;
using lumaret::sidebar::Command;

// The type an argument of each kind holds.
size_t held_by(ArgType type) {
    return lumaret::sidebar::default_arg(type).index();
}

nlohmann::ordered_json arg_json(const ArgValue& value) {
    return std::visit(
        lumaret::Overloaded{
            [](const std::string& v) { return nlohmann::ordered_json(v); },
            [](const std::optional<std::string>& v) {
                return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
            },
            [](bool v) { return nlohmann::ordered_json(v); },
            [](uint64_t v) { return nlohmann::ordered_json(v); },
            [](const std::vector<std::string>& v) { return nlohmann::ordered_json(v); },
            [](const lumaret::config::ProxySettings& v) {
                return lumaret::config::proxy_to_json(v);
            },
            [](const lumaret::config::AppSettings& v) {
                return lumaret::config::settings_to_json(v);
            },
        },
        value);
}

std::string write(const Command& command) {
    nlohmann::ordered_json out{{"action", command.action}};
    for (const auto& [name, value] : command.args.values()) {
        out[name] = arg_json(value);
    }
    return out.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = lumaret::app::parse_sidebar_command(text);
    if (!parsed.ok()) {
        require(!parsed.error().empty(), "a refused command has a reason");
        return 0;
    }
    const auto rows = lumaret::app::command_rows();
    require(parsed->row < rows.size(), "a command names a row of the table");
    const auto& spec = rows[parsed->row].spec;
    require(parsed->action == spec.action, "a command's action is its row's");
    const auto& values = parsed->args.values();
    require(values.size() == spec.args.size(), "a command carries every declared argument");
    for (size_t i = 0; i < values.size(); ++i) {
        require(values[i].first == spec.args[i].name, "arguments come in the declared order");
        require(values[i].second.index() == held_by(spec.args[i].type),
                "each argument has its declared type");
    }

    auto again = lumaret::app::parse_sidebar_command(write(*parsed));
    require(again.ok() && *again == *parsed, "a command written back reads the same");
    auto padded = lumaret::app::parse_sidebar_command(" \r\n" + std::string(text) + "\t ");
    require(padded.ok() && *padded == *parsed, "white space around a command changes nothing");
    require(!lumaret::app::parse_sidebar_command(std::string(text) + " x").ok(),
            "text after a command fails");
    return 0;
}
