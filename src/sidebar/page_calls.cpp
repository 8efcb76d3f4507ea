#include "sidebar/page_calls.h"

#include "platform/text.h"

namespace lumaret::sidebar {
namespace {

// '<' only occurs inside JSON strings, and so do the line separators.
std::string escape_for_script(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    size_t done = 0;
    for (size_t at = json.find_first_of("<\xE2"); at != std::string::npos;
         at = json.find_first_of("<\xE2", at + 1)) {
        if (json[at] == '<') {
            out.append(json, done, at - done).append("\\u003c");
            done = at + 1;
        } else if (json.compare(at, 3, "\u2028") == 0 || json.compare(at, 3, "\u2029") == 0) {
            out.append(json, done, at - done)
                .append(json[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            done = at + 3;
            at += 2;
        }
    }
    return out.append(json, done, std::string::npos);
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
