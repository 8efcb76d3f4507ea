#include "sidebar/page_calls.h"

#include "platform/text.h"

namespace lumaret::sidebar {
namespace {

// '<' only occurs inside JSON strings, and so do the line separators.
std::string escape_for_script(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string script_literal(const nlohmann::ordered_json& value) {
    return escape_for_script(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string script_literal(std::string_view text) {
    return script_literal(nlohmann::ordered_json(platform::text::make_valid_utf8(text)));
}

std::string call_script(std::string_view name, std::span<const std::string> literals) {
    std::string fn = "window.";
    fn += name;
    std::string script = fn + " && " + fn + "(";
    for (size_t i = 0; i < literals.size(); ++i) {
        if (i > 0) {
            script += ",";
        }
        script += literals[i];
    }
    return script + ");";
}

}  // namespace lumaret::sidebar
