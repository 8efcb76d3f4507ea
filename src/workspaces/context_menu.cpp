/*
 * Turns the engine's list of context-menu actions into the items a view shows. The stock actions
 * are walked once in order: each is checked against the policy and the clicked target, and those
 * kept are copied out with their position in the stock list. Along the way the program's own
 * browser item is placed at the engine's link group, and separators are held back until something
 * follows them.
 */
#include "workspaces/context_menu.h"

#include <optional>

#include "workspaces/address.h"

namespace lumaret::workspaces {
namespace {

using platform::MenuAction;

// Works as an allow list: an action not named here falls to the default and is dropped, so a new
// engine action stays out of the menu until it is added.
bool kept(MenuAction action, const platform::MenuTarget& target, const MenuPolicy& policy) {
    switch (action) {
        case MenuAction::Copy:
        case MenuAction::Paste:
        case MenuAction::SelectAll:
        case MenuAction::CopyLink:
        case MenuAction::SaveImage:
        case MenuAction::CopyImage:
        case MenuAction::SpellingGuess:
        case MenuAction::NoGuessesFound:
        case MenuAction::IgnoreSpelling:
        case MenuAction::LearnSpelling:
            return true;
        case MenuAction::Cut:
            return target.editable;
        case MenuAction::InspectElement:
            return policy.developer_tools;
        default:
            return false;
    }
}

// Includes link actions that kept drops, since they still mark the place where the program's own
// link item belongs.
bool is_link_item(MenuAction action) {
    return action == MenuAction::OpenLink || action == MenuAction::OpenLinkInNewWindow ||
           action == MenuAction::DownloadLink || action == MenuAction::CopyLink;
}

}  // namespace

std::vector<platform::MenuItem> context_menu_items(const std::vector<platform::MenuAction>& stock,
                                                   const platform::MenuTarget& target,
                                                   const MenuPolicy& policy) {
    std::vector<platform::MenuItem> out;
    if (policy.sidebar) {
        return out;
    }
    std::optional<platform::MenuItem> open_outside;
    if (!target.link_uri.empty() && is_web_address(target.link_uri)) {
        platform::MenuItem item;
        item.action = MenuAction::OpenLinkInBrowser;
        item.label = policy.vietnamese ? kOpenLinkInBrowserVi : kOpenLinkInBrowserEn;
        item.uri = target.link_uri;
        open_outside = std::move(item);
    }
    // A separator is written only once a kept item follows it.
    bool separator_due = false;
    auto add = [&](platform::MenuItem item) {
        if (separator_due && !out.empty()) {
            out.push_back(platform::MenuItem{MenuAction::Separator, std::nullopt, {}, {}});
        }
        // Cleared even when no separator was written, so one at the very top does not turn up
        // later between the first two kept items.
        separator_due = false;
        out.push_back(std::move(item));
    };
    for (size_t i = 0; i < stock.size(); ++i) {
        const MenuAction action = stock[i];
        if (action == MenuAction::Separator) {
            separator_due = true;
            continue;
        }
        // The program's link item heads the engine's link group.
        if (open_outside && is_link_item(action)) {
            add(std::move(*open_outside));
            // A moved-from optional still holds a value; without the reset the next link action
            // would add an emptied item.
            open_outside.reset();
        }
        if (kept(action, target, policy)) {
            add(platform::MenuItem{action, i, {}, {}});
        }
    }
    // For a web link, stock [Copy] becomes [OpenLinkInBrowser, Separator, Copy]. With nothing else
    // kept, the item stands alone without a separator.
    if (open_outside) {
        // The engine offered no link items: the program's goes first.
        out.insert(out.begin(), std::move(*open_outside));
        if (out.size() > 1) {
            out.insert(out.begin() + 1,
                       platform::MenuItem{MenuAction::Separator, std::nullopt, {}, {}});
        }
    }
    return out;
}

std::vector<std::string> spell_languages(bool enabled, bool vietnamese) {
    if (!enabled) {
        return {};
    }
    if (vietnamese) {
        return {"vi_VN", "en_US"};
    }
    return {"en_US"};
}

}  // namespace lumaret::workspaces
