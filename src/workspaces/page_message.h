/*
 * Gives each message kind its own struct and joins them in a variant, so a caller picks the
 * alternative before touching its fields.
 */
#pragma once
// Messages the page bridge script sends from chat pages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace lumaret::workspaces {

struct NotifyMsg {
    std::string title;
    std::string body;
    bool operator==(const NotifyMsg&) const = default;
};
struct UnreadSyncMsg {
    uint32_t count = 0;
    std::string title;
    bool operator==(const UnreadSyncMsg&) const = default;
};
struct ShortcutMsg {
    std::string action;
    // Empty when the message had no index or a null one; 0 is a real index.
    std::optional<uint64_t> index;
    bool operator==(const ShortcutMsg&) const = default;
};

using AccountIpcMsg = std::variant<NotifyMsg, UnreadSyncMsg, ShortcutMsg>;

Result<AccountIpcMsg> parse_account_ipc_msg(std::string_view text);

}  // namespace lumaret::workspaces
