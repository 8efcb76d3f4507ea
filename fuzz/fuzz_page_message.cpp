// A chat page's message either fails with a reason or reads as one message
// that, written back as JSON, reads the same again; white space around it
// changes nothing and text after it always fails.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "check.h"
#include "util/overloaded.h"
#include "workspaces/page_message.h"

namespace {

using lumaret::fuzz::require;
using namespace lumaret::workspaces;

std::string write(const AccountIpcMsg& msg) {
    nlohmann::json j = std::visit(
        lumaret::Overloaded{
            [](const NotifyMsg& m) {
                return nlohmann::json{{"kind", "notify"}, {"title", m.title}, {"body", m.body}};
            },
            [](const UnreadSyncMsg& m) {
                return nlohmann::json{
                    {"kind", "unread_sync"}, {"count", m.count}, {"title", m.title}};
            },
            [](const ShortcutMsg& m) {
                nlohmann::json out{{"kind", "shortcut"}, {"action", m.action}};
                if (m.index) {
                    out["index"] = *m.index;
                }
                return out;
            },
        },
        msg);
    return j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_account_ipc_msg(text);
    if (!parsed.ok()) {
        require(!parsed.error().empty(), "a refused message has a reason");
        return 0;
    }
    auto again = parse_account_ipc_msg(write(*parsed));
    require(again.ok() && *again == *parsed, "a message written back reads the same");
    auto padded = parse_account_ipc_msg(" \n" + std::string(text) + "\t ");
    require(padded.ok() && *padded == *parsed, "white space around a message changes nothing");
    require(!parse_account_ipc_msg(std::string(text) + " 1").ok(), "text after a message fails");
    return 0;
}
