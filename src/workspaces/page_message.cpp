/*
 * Turns the JSON text of one page message into a typed variant. The text is parsed strictly and
 * must be an object; its "kind" then picks which fields are read. The first field that fails ends
 * the parse, and the shared `error` string that JsonFields was given becomes the returned message.
 */
#include "workspaces/page_message.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/json_fields.h"
#include "util/strict_json.h"

namespace lumaret::workspaces {

namespace {

// A message is one flat object; nothing deeper is ever read.
constexpr size_t kMaxMessageDepth = 16;

}  // namespace

Result<AccountIpcMsg> parse_account_ipc_msg(std::string_view text) {
    using json = nlohmann::json;
    // Strict: nlohmann alone would end the text at a NUL byte and take
    // whatever followed it for nothing.
    StrictJsonOptions options;
    options.max_depth = kMaxMessageDepth;
    auto document = parse_strict_json(text, options);
    if (!document || !document->value.is_object()) {
        return make_error(ErrorCode::InvalidData, "not a JSON object");
    }
    const json& j = document->value;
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
            // A missing or null index leaves msg.index empty, so "no index" stays distinct from 0.
            // An index that is present but cannot be read as an unsigned integer fails the whole
            // message.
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
        // No field read has failed on this path, so `error` has nothing to report.
        return make_error(ErrorCode::InvalidData, "unknown kind");
    }
    // Reached only when a field of a known kind failed.
    return make_error(ErrorCode::InvalidData, error);
}

}  // namespace lumaret::workspaces
