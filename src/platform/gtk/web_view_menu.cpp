/*
 * Rebuilds a WebKit context menu from a list the caller picks. apply() describes the clicked spot,
 * translates the engine's items to MenuAction values, hands both to `choose`, then empties the
 * menu and refills it in the chosen order. Positions tie the steps together: a choice names an
 * engine item by its index in the translated list. An item that opens a link in the browser runs
 * through a single GSimpleAction kept in the filter, whose handler reads the address and callback
 * stored by the latest apply().
 */
#include "platform/gtk/web_view_menu.h"

#include <utility>

namespace lumaret::platform {
namespace {

MenuAction menu_action(WebKitContextMenuItem* item) {
    // A separator has no stock action and would otherwise come out as Other.
    if (webkit_context_menu_item_is_separator(item)) {
        return MenuAction::Separator;
    }
    switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            return MenuAction::Copy;
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            return MenuAction::Cut;
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            return MenuAction::Paste;
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
            return MenuAction::PasteAsPlainText;
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            return MenuAction::Delete;
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            return MenuAction::SelectAll;
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
            return MenuAction::OpenLink;
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            return MenuAction::OpenLinkInNewWindow;
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
            return MenuAction::DownloadLink;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
            return MenuAction::CopyLink;
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
            return MenuAction::OpenImageInNewWindow;
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
            return MenuAction::SaveImage;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
            return MenuAction::CopyImage;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
            return MenuAction::CopyImageAddress;
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
            return MenuAction::OpenFrameInNewWindow;
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
            return MenuAction::GoBack;
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
            return MenuAction::GoForward;
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
            return MenuAction::Stop;
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            return MenuAction::Reload;
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
            return MenuAction::SpellingGuess;
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
            return MenuAction::NoGuessesFound;
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
            return MenuAction::IgnoreSpelling;
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
            return MenuAction::LearnSpelling;
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return MenuAction::IgnoreGrammar;
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return MenuAction::InspectElement;
        // These audio and video items share one value; a choice still names a single one by its
        // index.
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
        case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
            return MenuAction::Media;
        // Unlisted actions still yield a value: leaving one out would shift the index of every
        // item after it.
        default:
            return MenuAction::Other;
    }
}

}  // namespace

std::vector<MenuAction> stock_menu_actions(WebKitContextMenu* menu) {
    std::vector<MenuAction> actions;
    for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
        actions.push_back(menu_action(WEBKIT_CONTEXT_MENU_ITEM(it->data)));
    }
    return actions;
}

ContextMenuFilter::~ContextMenuFilter() {
    // A menu still open may keep the action; picking it then does nothing.
    activated_.disconnect();
}

bool ContextMenuFilter::apply(WebKitContextMenu* menu, WebKitHitTestResult* hit,
                              const Choose& choose, Open open) {
    MenuTarget target;
    if (hit != nullptr) {
        if (webkit_hit_test_result_context_is_link(hit)) {
            // A null address becomes an empty string, since a std::string must not be built from
            // null.
            const char* link = webkit_hit_test_result_get_link_uri(hit);
            target.link_uri = link != nullptr ? link : "";
        }
        target.image = webkit_hit_test_result_context_is_image(hit) != FALSE;
        target.editable = webkit_hit_test_result_context_is_editable(hit) != FALSE;
    }
    // Borrowed pointers in menu order, so stock_items[i] is the item behind entry i of the list
    // given to `choose`.
    std::vector<WebKitContextMenuItem*> stock_items;
    for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
        stock_items.push_back(WEBKIT_CONTEXT_MENU_ITEM(it->data));
    }
    const std::vector<MenuItem> chosen = choose(stock_menu_actions(menu), target);

    // Ours while the menu is emptied; the menu takes its own again.
    std::vector<GObjectPtr<WebKitContextMenuItem>> kept;
    // The order of `chosen` becomes the menu's order: with Copy, Separator, Reload in the menu and
    // choices with indexes 2 and 0, it ends as Reload, Copy. An index past the end is skipped, and
    // so is an item without an index whose action is neither of the two handled below.
    for (const MenuItem& item : chosen) {
        if (item.stock_index) {
            if (*item.stock_index < stock_items.size()) {
                // The extra reference keeps the item alive through webkit_context_menu_remove_all,
                // which drops the menu's own.
                kept.push_back(
                    GObjectPtr<WebKitContextMenuItem>::ref(stock_items[*item.stock_index]));
            }
        } else if (item.action == MenuAction::Separator) {
            kept.push_back(
                GObjectPtr<WebKitContextMenuItem>::adopt(webkit_context_menu_item_new_separator()));
        } else if (item.action == MenuAction::OpenLinkInBrowser) {
            // Made at first need and reused for later menus; connecting it once keeps one pick
            // from running the callback several times.
            if (!action_) {
                action_ = GObjectPtr<GSimpleAction>::adopt(
                    g_simple_action_new("open-link-in-browser", nullptr));
                activated_ =
                    SignalConnection(action_.get(), "activate", G_CALLBACK(on_activate), this);
            }
            // There is one address per filter, so the last such item handled sets what a pick
            // opens.
            uri_ = item.uri;
            kept.push_back(
                GObjectPtr<WebKitContextMenuItem>::adopt(webkit_context_menu_item_new_from_gaction(
                    G_ACTION(action_.get()), item.label.c_str(), nullptr)));
        }
    }
    open_ = std::move(open);
    // The menu may be emptied only now, with `choose` done and the kept items referenced.
    webkit_context_menu_remove_all(menu);
    for (const auto& item : kept) {
        webkit_context_menu_append(menu, item.get());
    }
    return kept.empty();
}

void ContextMenuFilter::on_activate(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<ContextMenuFilter*>(data);
    // A copy: the callback may destroy the view and this filter with it.
    const Open open = self->open_;
    // Copied too, since `open` gets it by reference; `self` must not be used after that call.
    const std::string uri = self->uri_;
    // Calling an empty std::function would throw, and an item without an address has nothing to
    // open.
    if (open && !uri.empty()) {
        open(uri);
    }
}

}  // namespace lumaret::platform
