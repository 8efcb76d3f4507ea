#include "workspaces/context_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaret::workspaces {
namespace {

using platform::MenuAction;
using platform::MenuItem;
using platform::MenuTarget;
using A = MenuAction;

constexpr A Sep = A::Separator;

// The engine's menus as WebKitGTK builds them.
const std::vector<A> kEmptySpace = {A::GoBack, A::GoForward, A::Stop,
                                    A::Reload, Sep,          A::InspectElement};
const std::vector<A> kSelection = {A::Copy, Sep, A::InspectElement};
const std::vector<A> kLink = {A::OpenLink, A::OpenLinkInNewWindow, A::DownloadLink, A::CopyLink,
                              Sep,         A::InspectElement};
const std::vector<A> kImage = {A::OpenImageInNewWindow, A::SaveImage, A::CopyImage,
                               A::CopyImageAddress,     Sep,          A::InspectElement};
const std::vector<A> kLinkedImage = {A::OpenLink,
                                     A::OpenLinkInNewWindow,
                                     A::DownloadLink,
                                     A::CopyLink,
                                     Sep,
                                     A::OpenImageInNewWindow,
                                     A::SaveImage,
                                     A::CopyImage,
                                     A::CopyImageAddress,
                                     Sep,
                                     A::InspectElement};
const std::vector<A> kMisspelt = {A::SpellingGuess,
                                  A::SpellingGuess,
                                  Sep,
                                  A::IgnoreSpelling,
                                  A::LearnSpelling,
                                  Sep,
                                  A::Cut,
                                  A::Copy,
                                  A::Paste,
                                  A::Delete,
                                  Sep,
                                  A::SelectAll,
                                  Sep,
                                  A::Other,
                                  A::Other,
                                  Sep,
                                  A::InspectElement};
const std::vector<A> kNoGuesses = {A::NoGuessesFound, Sep, A::IgnoreSpelling,
                                   A::LearnSpelling,  Sep, A::PasteAsPlainText,
                                   A::Paste,          Sep, A::SelectAll};
const std::vector<A> kMedia = {A::Media, A::Media, Sep, A::Media, Sep, A::Reload};

struct Case {
    const char* name;
    std::vector<A> stock;
    MenuTarget target;
    MenuPolicy policy;
    std::vector<A> kept;
};

MenuTarget link(const char* uri) {
    MenuTarget t;
    t.link_uri = uri;
    return t;
}
MenuTarget image(const char* uri = "") {
    MenuTarget t = link(uri);
    t.image = true;
    return t;
}
MenuTarget editable() {
    MenuTarget t;
    t.editable = true;
    return t;
}

const MenuPolicy kShipped{false, false, false};
const MenuPolicy kTestBuild{false, true, false};
const MenuPolicy kSidebar{true, false, false};
const MenuPolicy kSidebarTestBuild{true, true, false};

std::vector<A> actions(const std::vector<MenuItem>& items) {
    std::vector<A> out;
    for (const auto& item : items) {
        out.push_back(item.action);
    }
    return out;
}

TEST(ContextMenu, KeepsOnlyTheItemsAChatPageNeeds) {
    const std::vector<Case> cases = {
        {"empty space", kEmptySpace, {}, kShipped, {}},
        {"empty space, test build", kEmptySpace, {}, kTestBuild, {A::InspectElement}},
        {"text selection", kSelection, {}, kShipped, {A::Copy}},
        {"text selection, test build",
         kSelection,
         {},
         kTestBuild,
         {A::Copy, Sep, A::InspectElement}},
        {"web link",
         kLink,
         link("https://example.com/a"),
         kShipped,
         {A::OpenLinkInBrowser, A::CopyLink}},
        {"web link, test build",
         kLink,
         link("http://example.com/"),
         kTestBuild,
         {A::OpenLinkInBrowser, A::CopyLink, Sep, A::InspectElement}},
        {"mail link", kLink, link("mailto:a@example.com"), kShipped, {A::CopyLink}},
        {"image", kImage, image(), kShipped, {A::SaveImage, A::CopyImage}},
        {"linked image",
         kLinkedImage,
         image("https://example.com/p"),
         kShipped,
         {A::OpenLinkInBrowser, A::CopyLink, Sep, A::SaveImage, A::CopyImage}},
        {"misspelt word in a text field",
         kMisspelt,
         editable(),
         kShipped,
         {A::SpellingGuess, A::SpellingGuess, Sep, A::IgnoreSpelling, A::LearnSpelling, Sep, A::Cut,
          A::Copy, A::Paste, Sep, A::SelectAll}},
        {"no guesses in a text field",
         kNoGuesses,
         editable(),
         kShipped,
         {A::NoGuessesFound, Sep, A::IgnoreSpelling, A::LearnSpelling, Sep, A::Paste, Sep,
          A::SelectAll}},
        // Cut is a text field's; outside one it never stays.
        {"cut outside a text field", {A::Cut, A::Copy}, {}, kShipped, {A::Copy}},
        {"media", kMedia, {}, kShipped, {}},
        // A link the engine offers no items for still gets the program's.
        {"link without engine items",
         {A::Copy},
         link("https://example.com/"),
         kShipped,
         {A::OpenLinkInBrowser, Sep, A::Copy}},
        {"nothing at all", {}, {}, kShipped, {}},
        {"sidebar: empty space", kEmptySpace, {}, kSidebar, {}},
        {"sidebar: empty space, test build", kEmptySpace, {}, kSidebarTestBuild, {}},
        {"sidebar: text field", kMisspelt, editable(), kSidebar, {}},
        {"sidebar: link", kLink, link("https://example.com/"), kSidebarTestBuild, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto items = context_menu_items(c.stock, c.target, c.policy);
        EXPECT_EQ(actions(items), c.kept);
        // The engine's items are named by their place in its list; the
        // program's and the separators by none.
        for (const auto& item : items) {
            if (item.action == A::Separator || item.action == A::OpenLinkInBrowser) {
                EXPECT_FALSE(item.stock_index.has_value());
            } else {
                ASSERT_TRUE(item.stock_index.has_value());
                ASSERT_LT(*item.stock_index, c.stock.size());
                EXPECT_EQ(c.stock[*item.stock_index], item.action);
            }
        }
    }
}

TEST(ContextMenu, EachSpellingGuessKeepsItsOwnPlace) {
    const auto items = context_menu_items(kMisspelt, editable(), kShipped);
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0].stock_index, 0u);
    EXPECT_EQ(items[1].stock_index, 1u);
}

TEST(ContextMenu, OpenLinkInBrowserCarriesTheLinkAndALabelInTheInterfaceLanguage) {
    struct Label {
        bool vietnamese;
        const char* label;
    };
    for (const Label& l :
         {Label{false, "Open Link in Browser"}, Label{true, "Mở liên kết trong trình duyệt"}}) {
        MenuPolicy policy;
        policy.vietnamese = l.vietnamese;
        const auto items = context_menu_items(kLink, link(" https://example.com/x?y=1"), policy);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items[0].action, A::OpenLinkInBrowser);
        EXPECT_EQ(items[0].label, l.label);
        EXPECT_EQ(items[0].uri, " https://example.com/x?y=1");
    }
}

TEST(SpellLanguages, InterfaceLanguageThenEnglish) {
    EXPECT_EQ(spell_languages(true, true), (std::vector<std::string>{"vi_VN", "en_US"}));
    EXPECT_EQ(spell_languages(true, false), std::vector<std::string>{"en_US"});
    EXPECT_TRUE(spell_languages(false, true).empty());
    EXPECT_TRUE(spell_languages(false, false).empty());
}

}  // namespace
}  // namespace lumaret::workspaces
