#include "workspaces/page_message.h"

#include <nlohmann/json.hpp>

namespace lumaret::workspaces {
namespace {

using json = nlohmann::json;

Result<std::string> required_string(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) {
        return make_error(std::string("missing or non-text \"") + key + "\"");
    }
    return it->get<std::string>();
}

}  // namespace

Result<AccountIpcMsg> parse_account_ipc_msg(std::string_view text) {
    json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
        return make_error("not a JSON object");
    }
    auto kind = required_string(j, "kind");
    if (!kind) {
        return std::move(kind).release_error();
    }
    if (*kind == "notify") {
        auto title = required_string(j, "title");
        auto body = required_string(j, "body");
        if (!title || !body) {
            return make_error("notify needs title and body");
        }
        return AccountIpcMsg(NotifyMsg{*title, *body});
    }
    if (*kind == "unread_sync") {
        auto title = required_string(j, "title");
        auto it = j.find("count");
        if (!title || it == j.end() || !it->is_number_integer()) {
            return make_error("unread_sync needs count and title");
        }
        if (it->is_number_unsigned() ? it->get<uint64_t>() > UINT32_MAX : it->get<int64_t>() < 0) {
            return make_error("count out of range");
        }
        return AccountIpcMsg(UnreadSyncMsg{static_cast<uint32_t>(it->get<uint64_t>()), *title});
    }
    if (*kind == "shortcut") {
        auto action = required_string(j, "action");
        if (!action) {
            return std::move(action).release_error();
        }
        ShortcutMsg msg{*action, std::nullopt};
        auto it = j.find("index");
        if (it != j.end() && !it->is_null()) {
            if (!it->is_number_unsigned()) {
                return make_error("index must be an unsigned integer");
            }
            msg.index = it->get<uint64_t>();
        }
        return AccountIpcMsg(std::move(msg));
    }
    return make_error("unknown kind");
}

}  // namespace lumaret::workspaces
