#include "workspaces/page_message.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/json_fields.h"

namespace lumaret::workspaces {

Result<AccountIpcMsg> parse_account_ipc_msg(std::string_view text) {
    using json = nlohmann::json;
    json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
        return make_error(ErrorCode::InvalidData, "not a JSON object");
    }
    std::string error;
    JsonFields f(j, "", error);
    std::string kind;
    if (!f.text("kind", kind, Need::Required)) {
        return make_error(ErrorCode::InvalidData, error);
    }
    if (kind == "notify") {
        NotifyMsg msg;
        if (f.text("title", msg.title, Need::Required) &&
            f.text("body", msg.body, Need::Required)) {
            return AccountIpcMsg(std::move(msg));
        }
    } else if (kind == "unread_sync") {
        UnreadSyncMsg msg;
        if (f.u32("count", msg.count, Need::Required) &&
            f.text("title", msg.title, Need::Required)) {
            return AccountIpcMsg(std::move(msg));
        }
    } else if (kind == "shortcut") {
        ShortcutMsg msg;
        uint64_t index = 0;
        if (f.text("action", msg.action, Need::Required)) {
            auto it = j.find("index");
            if (it == j.end() || it->is_null()) {
                return AccountIpcMsg(std::move(msg));
            }
            if (f.unsigned_integer("index", std::numeric_limits<uint64_t>::max(), index)) {
                msg.index = index;
                return AccountIpcMsg(std::move(msg));
            }
        }
    } else {
        return make_error(ErrorCode::InvalidData, "unknown kind");
    }
    return make_error(ErrorCode::InvalidData, error);
}

}  // namespace lumaret::workspaces
