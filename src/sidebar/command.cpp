/*
 * Turns the text of one posted command into a typed Command by walking a table of specs.
 * parse_command runs the strict JSON parser, indexes the repeated keys it collected by the path of
 * their object, and hands both to a CommandReader. The reader finds the row for the action, then
 * reads each declared argument into a variant that default_arg has already set to the right type.
 * Failures travel back as an empty optional, with the text in one shared error string.
 */
#include "sidebar/command.h"

#include <limits>
#include <map>
#include <set>
#include <utility>

#include "config/fields.h"
#include "util/json_fields.h"
#include "util/strict_json.h"

namespace lumaret::sidebar {
namespace {

using nlohmann::json;
using Path = std::vector<std::string>;
using DuplicateIndex = std::map<Path, std::set<std::string>>;

class CommandReader {
  public:
    explicit CommandReader(DuplicateIndex repeated) : repeated_(std::move(repeated)) {}

    std::optional<Command> read(const json& root, std::span<const CommandSpec> table) {
        if (!root.is_object()) {
            fail("a command must be an object");
            return std::nullopt;
        }
        JsonFields f = fields(root, {}, "");
        std::string action;
        if (!f.text("action", action, Need::Required)) {
            return std::nullopt;
        }
        // The row number goes into the Command, so the caller can find the spec again by index; a
        // table must therefore keep its order between parsing and use.
        for (size_t row = 0; row < table.size(); ++row) {
            if (table[row].action == action) {
                return read_args(row, table[row], f);
            }
        }
        std::string names;
        for (const auto& spec : table) {
            names += (names.empty() ? "\"" : ", \"") + std::string(spec.action) + "\"";
        }
        fail("unknown action \"" + action + "\", expected one of " + names);
        return std::nullopt;
    }

    const std::string& error() const { return error_; }

  private:
    JsonFields fields(const json& object, const Path& path, const std::string& name) {
        // The root has the empty path and a nested argument the path {key}. With "host" given
        // twice inside "proxy", the set is found under {"proxy"}, so the reader of that object
        // sees the repeat and the root's reader does not.
        auto it = repeated_.find(path);
        return JsonFields(object, name, error_, it == repeated_.end() ? nullptr : &it->second);
    }

    void fail(std::string message) {
        // The first message wins. The field readers write to the same string, so a later, more
        // general failure cannot hide the cause.
        if (error_.empty()) {
            error_ = std::move(message);
        }
    }

    // `value` must already hold the alternative that belongs to spec.type, because std::get throws
    // on any other. An absent optional argument leaves it as it came, which is how the defaults
    // take effect.
    bool read_arg(JsonFields& f, const ArgSpec& spec, ArgValue& value) {
        const std::string key(spec.name);
        const Need need = spec.required ? Need::Required : Need::Optional;
        switch (spec.type) {
            case ArgType::Text:
                return f.text(key.c_str(), std::get<std::string>(value), need);
            case ArgType::TextOrNull:
                return f.text_or_null(key.c_str(), std::get<std::optional<std::string>>(value),
                                      need);
            case ArgType::Boolean:
                return f.boolean(key.c_str(), std::get<bool>(value), need);
            case ArgType::Index:
                return f.unsigned_integer(key.c_str(), std::numeric_limits<uint64_t>::max(),
                                          std::get<uint64_t>(value), need);
            case ArgType::TextList:
                return f.text_list(key.c_str(), std::get<std::vector<std::string>>(value), need);
            case ArgType::Proxy:
            case ArgType::Settings: {
                bool present = false;
                const json* object = f.object(key.c_str(), need, false, present);
                // Null covers both an absent optional object and a failed read, and f.ok() tells
                // them apart: the first succeeds with the default kept, the second fails the
                // command.
                if (object == nullptr) {
                    return f.ok();
                }
                JsonFields inner = fields(*object, {key}, key);
                if (spec.type == ArgType::Proxy) {
                    return config::read_proxy_fields(inner, std::get<config::ProxySettings>(value));
                }
                return config::read_settings_update(inner, std::get<config::AppSettings>(value));
            }
        }
        return false;
    }

    std::optional<Command> read_args(size_t row, const CommandSpec& spec, JsonFields& f) {
        std::vector<std::pair<std::string, ArgValue>> values;
        // Values are appended in the spec's order, not the order of the JSON keys, and the first
        // bad argument ends the command.
        for (const auto& arg : spec.args) {
            ArgValue value = default_arg(arg.type);
            if (!read_arg(f, arg, value)) {
                return std::nullopt;
            }
            values.emplace_back(std::string(arg.name), std::move(value));
        }
        return Command{row, std::string(spec.action), CommandArgs(std::move(values))};
    }

    DuplicateIndex repeated_;
    std::string error_;
};

}  // namespace

// Each case must yield the variant alternative that read_arg asks for under the same type, so a
// new ArgType needs a matching case in both switches.
ArgValue default_arg(ArgType type) {
    switch (type) {
        case ArgType::Text:
            return std::string();
        case ArgType::TextOrNull:
            return std::optional<std::string>();
        case ArgType::Boolean:
            return false;
        case ArgType::Index:
            return uint64_t{0};
        case ArgType::TextList:
            return std::vector<std::string>();
        case ArgType::Proxy:
            return config::ProxySettings{};
        case ArgType::Settings:
            return config::AppSettings{};
    }
    return std::string();
}

Result<Command> parse_command(std::string_view text, std::span<const CommandSpec> table) {
    StrictJsonOptions options;
    options.max_depth = kSidebarMaxDepth;
    // Repeated unknown keys are harmless; only repeated arguments fail, which
    // the reader decides per command.
    options.collect_duplicates = true;
    StrictJson document = TRY(parse_strict_json(text, options));
    DuplicateIndex repeated;
    for (auto& d : document.duplicates) {
        repeated[std::move(d.path)].insert(std::move(d.key));
    }
    CommandReader reader(std::move(repeated));
    // Exceptions thrown while reading end here as an ordinary error, so a bad message from the
    // page does not unwind into the host.
    try {
        if (auto command = reader.read(document.value, table)) {
            return std::move(*command);
        }
    } catch (const std::exception&) {
        return make_error("not a valid sidebar command");
    }
    return make_error(reader.error().empty() ? "not a valid sidebar command" : reader.error());
}

}  // namespace lumaret::sidebar
