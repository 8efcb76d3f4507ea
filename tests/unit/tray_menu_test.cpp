/*
 * Checks the tray menu's contents and the path from a tray click to the program's reaction. A
 * recording factory stands in for the desktop: it keeps the icon, tooltip, menu and callbacks that
 * create_tray hands it. Calling a kept callback plays a click, which posts an event through the
 * proxy to the queue, and the event reaches the collecting handler when the fake loop runs. Tests
 * therefore call run_pending between the click and the check of the events. The last test then
 * passes the collected event to the program's dispatcher.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "fakes/app_harness.h"
#include "fakes/fake_ui.h"
#include "icon/icon.h"

namespace lumaret::app {
namespace {

using platform::TrayMenuItem;

struct MenuCase {
    bool vietnamese;
    std::vector<std::pair<std::string, std::string>> items;  // id, label
};

TEST(TrayMenu, ItemsInOrderWithTheLanguagesLabels) {
    const MenuCase cases[] = {
        {false,
         {{"tray_show", "Open Lumaret Web"},
          {"tray_backup", "Back up all to Cloud"},
          {"tray_keep_alive", "Refresh background tabs"},
          {"", ""},
          {"tray_quit", "Quit Lumaret Web"}}},
        {true,
         {{"tray_show", "M\xE1\xBB\x9F Lumaret Web"},
          {"tray_backup", "Sao l\xC6\xB0u t\xE1\xBA\xA5t c\xE1\xBA\xA3 l\xC3\xAAn Cloud"},
          {"tray_keep_alive", "L\xC3\xA0m m\xE1\xBB\x9Bi phi\xC3\xAAn n\xE1\xBB\x81n"},
          {"", ""},
          {"tray_quit", "Tho\xC3\xA1t ho\xC3\xA0n to\xC3\xA0n"}}},
    };
    for (const auto& c : cases) {
        const auto menu = tray_menu(c.vietnamese);
        // Stops the test on a size mismatch, since the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(menu.size(), c.items.size()) << "vietnamese " << c.vietnamese;
        for (size_t i = 0; i < menu.size(); ++i) {
            EXPECT_EQ(menu[i].id, c.items[i].first) << "item " << i;
            EXPECT_EQ(menu[i].label, c.items[i].second) << "item " << i;
        }
    }
}

TEST(TrayMenu, OnlyTheFourthItemIsASeparator) {
    for (bool vietnamese : {false, true}) {
        const auto menu = tray_menu(vietnamese);
        for (size_t i = 0; i < menu.size(); ++i) {
            // Works in both directions: item 3 must have no id, and the others must have one. The
            // next line asks the same of the label.
            EXPECT_EQ(menu[i].id.empty(), i == 3) << "item " << i;
            EXPECT_EQ(menu[i].label.empty(), i == 3) << "item " << i;
        }
    }
}

// Records what the tray was built from and keeps the callbacks.
class RecordingTrayFactory final : public platform::TrayFactory {
  public:
    // When set, create_tray records its arguments as usual and then returns this text as the
    // error.
    std::optional<std::string> fail_with;
    int calls = 0;
    icon::IconPixels pixels;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    std::function<void(std::string)> menu_event;
    std::function<void()> activate;

    Result<std::unique_ptr<platform::Tray>> create_tray(const icon::IconPixels& p,
                                                        const std::string& t,
                                                        const std::vector<TrayMenuItem>& m,
                                                        std::function<void(std::string)> me,
                                                        std::function<void()> a) override {
        ++calls;
        pixels = p;
        tooltip = t;
        menu = m;
        menu_event = std::move(me);
        activate = std::move(a);
        if (fail_with) {
            return make_error(*fail_with);
        }
        return std::unique_ptr<platform::Tray>(std::make_unique<testing::FakeTray>());
    }
};

struct Posted {
    // Declared before the queue because members are built in declaration order and the queue is
    // built from the loop.
    testing::FakeEventLoop loop;
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(loop);
    std::vector<AppEvent> events;

    Posted() {
        // Copies the application events and drops other kinds, such as window events, so the tests
        // count only application events.
        queue->set_handler([this](LoopEvent& e) {
            if (auto* app = std::get_if<AppEvent>(&e)) {
                events.push_back(*app);
            }
        });
    }
    EventProxy proxy() { return EventProxy(queue); }
};

TEST(CreateTray, UnbadgedIconProductNameAndTheStartUpLanguagesMenu) {
    for (bool vietnamese : {false, true}) {
        RecordingTrayFactory factory;
        Posted posted;
        auto tray = create_tray(factory, vietnamese, posted.proxy());
        ASSERT_TRUE(tray.ok()) << tray.error();
        EXPECT_NE(tray->get(), nullptr);
        EXPECT_EQ(factory.calls, 1);
        // Drawn again with the same size and a zero count, so the pixels are compared with the
        // renderer's own output and not with stored data.
        const auto want = icon::render_app_icon(32, 0);
        EXPECT_EQ(factory.pixels.size, 32u);
        EXPECT_EQ(factory.pixels.rgba, want.rgba);
        EXPECT_EQ(factory.tooltip, "Lumaret Web");
        const auto menu = tray_menu(vietnamese);
        ASSERT_EQ(factory.menu.size(), menu.size());
        for (size_t i = 0; i < menu.size(); ++i) {
            EXPECT_EQ(factory.menu[i].id, menu[i].id);
            EXPECT_EQ(factory.menu[i].label, menu[i].label);
        }
    }
}

TEST(CreateTray, FactoryFailureMeansNoTray) {
    RecordingTrayFactory factory;
    factory.fail_with = "no watcher";
    Posted posted;
    auto tray = create_tray(factory, false, posted.proxy());
    ASSERT_FALSE(tray.ok());
    // The factory's text comes through unchanged.
    EXPECT_EQ(tray.error(), "no watcher");
}

TEST(CreateTray, MenuClicksArriveAsMenuEventsInOrder) {
    RecordingTrayFactory factory;
    Posted posted;
    auto tray = create_tray(factory, false, posted.proxy());
    ASSERT_TRUE(tray.ok());
    // An empty std::function would throw when called, so its presence is checked first.
    ASSERT_TRUE(factory.menu_event);
    factory.menu_event("tray_keep_alive");
    factory.menu_event("tray_quit");
    EXPECT_TRUE(posted.events.empty());  // posted, not handled inside the click
    posted.loop.run_pending();
    ASSERT_EQ(posted.events.size(), 2u);
    auto* first = std::get_if<events::Menu>(&posted.events[0]);
    auto* second = std::get_if<events::Menu>(&posted.events[1]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->id, "tray_keep_alive");
    EXPECT_EQ(second->id, "tray_quit");
}

// The middle click is the only click the desktop's tray passes on; the handler
// must answer it by bringing the window back, like the menu's first item.
TEST(CreateTray, SecondaryActivationShowsTheHiddenWindow) {
    RecordingTrayFactory factory;
    Posted posted;
    auto tray = create_tray(factory, false, posted.proxy());
    ASSERT_TRUE(tray.ok());
    ASSERT_TRUE(factory.activate);
    factory.activate();
    posted.loop.run_pending();
    ASSERT_EQ(posted.events.size(), 1u);
    ASSERT_NE(std::get_if<events::TrayIcon>(&posted.events[0]), nullptr);

    testing::AppHarness h;
    // Hidden first, so a visible window afterwards must come from handling the event.
    h.window->visible = false;
    // The event taken from the tray is handed on, which ties the posted type to what the
    // dispatcher acts on.
    LoopEvent event(posted.events[0]);
    app::handle_event(h.ctx, event);
    EXPECT_EQ(h.window->presents, 1);
    EXPECT_TRUE(h.window->visible);
}

}  // namespace
}  // namespace lumaret::app
