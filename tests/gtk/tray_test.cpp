// The tray backend against a real libayatana-appindicator, seen from the bus
// the way a desktop's tray host sees it. The host side (a watcher that items
// register with) is played by this test on a connection of its own.

#include "platform/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tray_menu.h"
#include "fakes/fakes.h"
#include "icon/icon.h"
#include "view_test_support.h"

namespace lumaret::platform {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::ensure_gtk;
using lumaret::testing::TempDir;
using lumaret::testing::wait_until;
using lumaret::testing::write_file;

// Plays the desktop's side of the tray protocol against a real tray object living in the same
// process and thread. The fixture opens a second bus connection, a mock watcher claims the
// well-known name on it, and the tray made by the factory then registers its item there. Tests
// read the item's properties and menu and send clicks through `call`, which turns the main loop so
// that the tray can answer. The watcher must exist before the tray is created, and the tray must
// go before the watcher and both connections. What the tray reports back is collected in a shared
// `Recorded`.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Shorter than the wait deadline, so an unanswered call always ends first.
constexpr int kCallTimeoutMs = 5000;

using Variant = std::shared_ptr<GVariant>;

// Takes over the caller's reference and drops it with the last copy. A shared_ptr runs a custom
// deleter even for a null pointer, hence the check.
Variant adopt(GVariant* v) {
    return Variant(v, [](GVariant* p) {
        if (p != nullptr) {
            g_variant_unref(p);
        }
    });
}

// Where the reply callback leaves its result. `done` is needed because a null value alone could
// mean either a failure or an answer still to come.
struct CallState {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
};

// Calls asynchronously and runs the main loop meanwhile: the item answers from
// this very thread. Null on error (the text goes to `error`).
Variant call(GDBusConnection* bus, const std::string& dest, const std::string& path,
             const char* interface, const char* method, GVariant* params,
             std::string* error = nullptr) {
    // Shared with the callback: if the wait below gives up first, a late answer still writes into
    // live memory.
    auto state = std::make_shared<CallState>();
    g_dbus_connection_call(
        bus, dest.c_str(), path.c_str(), interface, method, params, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the heap copy passed as user data. GIO runs the callback once for the
            // call, so this is the one place that frees it.
            std::unique_ptr<std::shared_ptr<CallState>> s(
                static_cast<std::shared_ptr<CallState>*>(data));
            GError* e = nullptr;
            (*s)->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
            if (e != nullptr) {
                (*s)->error = e->message;
                g_error_free(e);
            }
            (*s)->done = true;
        },
        new std::shared_ptr<CallState>(state));
    EXPECT_TRUE(wait_until([&] { return state->done; })) << method << " got no answer";
    if (error != nullptr) {
        *error = state->error;
    }
    // Null both when the call failed and when the wait ran out. In the second case `error` has
    // been set to an empty text.
    return adopt(state->value);
}

// The connection from g_bus_get_sync is shared by the whole process, so using it for the host
// would give host and tray the same unique name. The caller owns the result; null means a failure
// has already been recorded.
GDBusConnection* open_private_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        ADD_FAILURE() << "no session bus: " << error->message;
        g_error_free(error);
        return nullptr;
    }
    // MESSAGE_BUS_CONNECTION makes GDBus introduce itself to the daemon and receive a unique name.
    // Without it the connection would be treated as a plain peer and could not own names.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        ADD_FAILURE() << "cannot connect: " << error->message;
        g_error_free(error);
    }
    return bus;
}

// GDBus checks incoming calls against this description before it runs the callbacks, so a method
// or property handled below must also be declared here with the right signature.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Where an item lives. The two parts are joined without a separator when announced, since the path
// brings its own slash: ":1.7" and "/StatusNotifierItem" give ":1.7/StatusNotifierItem".
struct RegisteredItem {
    std::string bus;
    std::string path;
};

// What a desktop's tray runs: the registry that items announce themselves to.
class MockWatcher {
  public:
    // The object is exported before the name is requested, so whoever sees the name appear can
    // call it at once. A failed step records a test failure and returns, leaving a state the
    // destructor can handle.
    explicit MockWatcher(GDBusConnection* bus) : bus_(bus) {
        GError* error = nullptr;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
        if (info == nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        static GDBusInterfaceVTable vtable{};
        vtable.method_call = &MockWatcher::method_call;
        vtable.get_property = &MockWatcher::get_property;
        registration_ = g_dbus_connection_register_object(
            bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, &error);
        // The registration keeps its own reference to the interface description, so the parsed
        // node can be released here.
        g_dbus_node_info_unref(info);
        if (registration_ == 0) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        // The bus daemon answers name requests itself, so a blocking call is fine.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", kWatcherName, 4u /* DO_NOT_QUEUE */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
        // DO_NOT_QUEUE makes the daemon answer with another code when the name is taken, instead
        // of putting this connection in line for it.
        EXPECT_EQ(code, 1u) << "not the primary owner of " << kWatcherName;
    }
    // Undoes the constructor in reverse: first the name, then the object. The connection itself
    // stays open, so without the release the name would remain owned and a following watcher on
    // another connection could not get it.
    ~MockWatcher() {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", kWatcherName), nullptr, G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        if (registration_ != 0) {
            g_dbus_connection_unregister_object(bus_, registration_);
        }
    }
    // The registration holds `this` as its user data and the destructor gives up the name, so a
    // copy would release what the first object still uses.
    MockWatcher(const MockWatcher&) = delete;
    MockWatcher& operator=(const MockWatcher&) = delete;

    // In order of registration and without removing duplicates; an item that registers twice
    // appears twice.
    std::vector<RegisteredItem> items;
    std::vector<std::string> registered_signals;

  private:
    // Runs while a test turns the main loop. An item's registration is stored and announced by
    // signal; a host's registration is merely answered.
    static void method_call(GDBusConnection* bus, const char* sender, const char*, const char*,
                            const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                            gpointer data) {
        auto* self = static_cast<MockWatcher*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            // The "&" borrows the string from `params`, which outlive this function; the item
            // below makes its own copy.
            g_variant_get(params, "(&s)", &service);
            // An object path means "at this path on the caller's connection".
            RegisteredItem item = service[0] == '/'
                                      ? RegisteredItem{sender, service}
                                      : RegisteredItem{service, "/StatusNotifierItem"};
            self->items.push_back(item);
            const std::string name = item.bus + item.path;
            self->registered_signals.push_back(name);
            g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", kWatcherName,
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", name.c_str()), nullptr);
        }
        // Both methods end here with an empty reply. Without it the caller would be left waiting
        // until its own timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The value returned is new and GDBus takes it over. Returning null requires `error` to be
    // set.
    static GVariant* get_property(GDBusConnection*, const char*, const char*, const char*,
                                  const char* property, GError** error, gpointer data) {
        auto* self = static_cast<MockWatcher*>(data);
        if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
            for (const auto& item : self->items) {
                g_variant_builder_add(&builder, "s", (item.bus + item.path).c_str());
            }
            return g_variant_builder_end(&builder);
        }
        // True although no host has registered, so that an item sees a desktop that is ready to
        // show it.
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
            return g_variant_new_boolean(TRUE);
        }
        if (g_strcmp0(property, "ProtocolVersion") == 0) {
            return g_variant_new_int32(0);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s", property);
        return nullptr;
    }

    // Borrowed, so the connection must outlive the watcher.
    GDBusConnection* bus_;
    // Zero means nothing was exported, which the destructor checks before it unregisters.
    guint registration_ = 0;
};

// One row of the menu. The defaults matter: a dbusmenu server may leave out a property that has
// its default value, so a missing "visible" or "enabled" counts as true.
struct MenuEntry {
    int id = 0;
    std::string label;
    std::string type;
    bool visible = true;
    bool enabled = true;
};

// Unpacks a GetLayout reply: a revision, then the root as id, properties and children. Only the
// root's direct children are read, so a submenu's rows would not show up in the result.
std::vector<MenuEntry> parse_layout(GVariant* reply) {
    std::vector<MenuEntry> entries;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child comes wrapped in a variant. Both getters return new references, which are
        // dropped at the end of the pass.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry entry;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &entry.id);
        props = g_variant_get_child_value(child, 1);
        // Lookups with "&s" point into `props`, so the text has to be copied into the entry before
        // `props` is released.
        const char* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text)) {
            entry.label = text;
        }
        if (g_variant_lookup(props, "type", "&s", &text)) {
            entry.type = text;
        }
        // A lookup writes to `flag` only when it succeeds, and the flag is read only then, so a
        // false "visible" cannot spill over into "enabled".
        gboolean flag = TRUE;
        if (g_variant_lookup(props, "visible", "b", &flag)) {
            entry.visible = flag;
        }
        if (g_variant_lookup(props, "enabled", "b", &flag)) {
            entry.enabled = flag;
        }
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return entries;
}

// Lists hidden files too, and sorts them because directory order is unspecified. A folder that
// does not exist gives an empty list instead of an exception, so callers cannot tell it from an
// empty one.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Loads the file as a tray host could and compares each byte with the wanted RGBA pixels.
// Mismatches are counted and reported once, which avoids thousands of failure lines for one wrong
// picture.
void expect_picture(const fs::path& path, const icon::IconPixels& want) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (pixbuf == nullptr) {
        ADD_FAILURE() << "cannot load " << path << ": " << error->message;
        g_error_free(error);
        return;
    }
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    ASSERT_EQ(want.size, 32u);
    // The expectations above do not stop the function, so the size is tested again before the
    // loops index into the pixels.
    if (gdk_pixbuf_get_width(pixbuf) == 32 && gdk_pixbuf_get_height(pixbuf) == 32 &&
        gdk_pixbuf_get_n_channels(pixbuf) == 4) {
        // Rows of a pixbuf may be padded, while the wanted picture is packed at 32 * 4 = 128 bytes
        // a row. The red byte of the pixel at x 2, y 1 is thus at stride + 8 here and at 136
        // there.
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        int mismatches = 0;
        for (size_t y = 0; y < 32; ++y) {
            for (size_t x = 0; x < 128; ++x) {
                if (pixels[y * static_cast<size_t>(stride) + x] != want.rgba[y * 128 + x]) {
                    ++mismatches;
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << path;
    }
    g_object_unref(pixbuf);
}

// What the tray's callbacks reported. They hold it by shared_ptr, so a late callback never writes
// into a fixture that has been destroyed.
struct Recorded {
    std::vector<std::string> menu_events;
    int activations = 0;
};

// Tests call `start_registered` first and then check HasFatalFailure, because a failed ASSERT in a
// helper returns from that helper only and the test would otherwise run on without a tray.
class GtkTrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensure_gtk();
        host_ = open_private_bus();
        ASSERT_NE(host_, nullptr);
        GError* error = nullptr;
        // The process-wide connection, on which the tray exports its item; a test compares the
        // unique names to confirm it.
        app_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(app_bus_, nullptr) << error->message;
        icon_dir_ = dir_ / "lumaret-web-tray";
        factory_ = make_gtk_tray_factory(icon_dir_);
    }

    // The tray goes first, while the host can still ask the bus whether its item has left. The
    // watcher borrows `host_`, so it has to go before that connection is released.
    void TearDown() override {
        tray_.reset();
        wait_for_item_gone();
        watcher_.reset();
        if (app_bus_ != nullptr) {
            g_object_unref(app_bus_);
        }
        if (host_ != nullptr) {
            g_object_unref(host_);
        }
    }

    Result<std::unique_ptr<Tray>> make_tray(bool vietnamese = false) {
        return factory_->create_tray(
            icon::render_app_icon(32, 0), "Lumaret Web", app::tray_menu(vietnamese),
            [r = recorded_](std::string id) { r->menu_events.push_back(std::move(id)); },
            [r = recorded_] { ++r->activations; });
    }

    // A watcher, a tray, and the tray's registration seen by the watcher.
    void start_registered(bool vietnamese = false) {
        // Must come before the tray: with no watcher on the bus, creating one fails.
        watcher_ = std::make_unique<MockWatcher>(host_);
        auto tray = make_tray(vietnamese);
        ASSERT_TRUE(tray.ok()) << tray.error();
        tray_ = std::move(tray).value();
        ASSERT_TRUE(wait_until([&] { return !watcher_->items.empty(); }))
            << "the tray never registered with the watcher";
        item_ = watcher_->items.front();
        // An item can register before its menu path is known, and both the layout and the click
        // calls need that path.
        ASSERT_TRUE(wait_until([&] { return !menu_path().empty(); }));
    }

    // Reads one property over the bus. No value means the call failed, while a property of another
    // type gives an empty text; `wait_for_item_gone` relies on telling these apart.
    std::optional<std::string> item_string(const char* property) {
        std::string error;
        auto reply = call(host_, item_.bus, item_.path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", kItemInterface, property), &error);
        if (!reply) {
            return std::nullopt;
        }
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        // g_variant_get_string accepts only string-like types, so the type is checked first.
        // "Menu" is an object path, the other properties read here are strings.
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                               ? g_variant_get_string(value, nullptr)
                               : "";
        g_variant_unref(value);
        return text;
    }

    // The path "/" stands for no menu and becomes an empty text, as does a failed read, so that
    // callers have one thing to wait for.
    std::string menu_path() {
        auto path = item_string("Menu");
        return path && *path != "/" ? *path : "";
    }

    // Asks from the root, id 0, with depth -1 for all levels and an empty list of names for all
    // properties. A failed call gives no rows, which lets `full_layout` simply try again.
    std::vector<MenuEntry> layout() {
        auto reply = call(host_, item_.bus, menu_path(), kMenuInterface, "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        return reply ? parse_layout(reply.get()) : std::vector<MenuEntry>{};
    }

    // The menu is exported a moment after the item; wait for all five rows.
    std::vector<MenuEntry> full_layout() {
        // Declared outside the wait so that the failure message and the caller get the rows of the
        // last attempt. After a timeout these may be fewer or more than five, so tests check the
        // size before indexing.
        std::vector<MenuEntry> entries;
        EXPECT_TRUE(wait_until([&] {
            entries = layout();
            return entries.size() == 5;
        })) << "menu has "
            << entries.size() << " rows";
        return entries;
    }

    // Takes the id from the layout, not a row number. The reply only shows that the event was
    // accepted; tests wait separately for the callback to record it.
    void click(int id) {
        auto reply = call(host_, item_.bus, menu_path(), kMenuInterface, "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        EXPECT_TRUE(reply) << "Event on " << id;
    }

    // The item counts as gone once its "Id" can no longer be read. An empty path means that none
    // was ever registered, so TearDown can call this after a test without a tray.
    void wait_for_item_gone() {
        if (item_.path.empty()) {
            return;
        }
        EXPECT_TRUE(wait_until([&] { return !item_string("Id").has_value(); }))
            << "the item is still on the bus";
    }

    // A half-written file such as ".tray-99999-2.png.Ab12Cd" has the extension ".Ab12Cd" and is
    // not counted.
    std::vector<fs::path> pictures() {
        std::vector<fs::path> out;
        for (const auto& f : files_in(icon_dir_)) {
            if (f.extension() == ".png") {
                out.push_back(f);
            }
        }
        return out;
    }

    TempDir dir_;
    fs::path icon_dir_;
    GDBusConnection* host_ = nullptr;
    GDBusConnection* app_bus_ = nullptr;
    std::unique_ptr<TrayFactory> factory_;
    std::unique_ptr<MockWatcher> watcher_;
    std::unique_ptr<Tray> tray_;
    // Kept after the tray is removed, so that the old address can still be asked whether anything
    // answers.
    RegisteredItem item_;
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
};

TEST_F(GtkTrayTest, RegistersAnActiveItemWithTitleAndTheDrawnIcon) {
    start_registered();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(item_.bus, g_dbus_connection_get_unique_name(app_bus_));
    ASSERT_EQ(watcher_->registered_signals.size(), 1u);
    EXPECT_EQ(watcher_->registered_signals[0], item_.bus + item_.path);

    EXPECT_EQ(item_string("Id"), "QuorrelVane.LumaretWeb");
    EXPECT_EQ(item_string("Category"), "ApplicationStatus");
    EXPECT_EQ(item_string("Status"), "Active");
    EXPECT_EQ(item_string("Title"), "Lumaret Web");

    // The item gives the full path of a file here instead of the name of a themed icon, which is
    // what lets the test open the picture.
    const auto icon_name = item_string("IconName");
    ASSERT_TRUE(icon_name.has_value());
    const fs::path icon_path = *icon_name;
    EXPECT_TRUE(icon_path.is_absolute()) << icon_path;
    EXPECT_EQ(icon_path.parent_path(), icon_dir_);
    EXPECT_EQ(pictures(), std::vector<fs::path>{icon_path});
    expect_picture(icon_path, icon::render_app_icon(32, 0));

    struct stat st {};
    ASSERT_EQ(stat(icon_dir_.c_str(), &st), 0);
    // The mask covers the setuid, setgid and sticky bits as well, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The labels are indexed by row. The fourth one is an empty placeholder for the separator, whose
// label is not compared.
struct LanguageCase {
    bool vietnamese;
    std::vector<std::string> labels;
};

void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << (c.vietnamese ? "Vietnamese" : "English");
}

class GtkTrayMenu : public GtkTrayTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(GtkTrayMenu, MenuOverTheBusHasTheLabelsAndTheSeparator) {
    start_registered(GetParam().vietnamese);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto entries = full_layout();
    ASSERT_EQ(entries.size(), 5u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_TRUE(entries[i].visible) << "row " << i;
        EXPECT_TRUE(entries[i].enabled) << "row " << i;
        if (i == 3) {
            EXPECT_EQ(entries[i].type, "separator");
        } else {
            EXPECT_NE(entries[i].type, "separator") << "row " << i;
            EXPECT_EQ(entries[i].label, GetParam().labels[i]) << "row " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, GtkTrayMenu,
    ::testing::Values(LanguageCase{false,
                                   {"Open Lumaret Web", "Back up all to Cloud",
                                    "Refresh background tabs", "", "Quit Lumaret Web"}},
                      LanguageCase{true,
                                   {"Mở Lumaret Web", "Sao lưu tất cả lên Cloud",
                                    "Làm mới phiên nền", "", "Thoát hoàn toàn"}}),
    [](const auto& info) { return info.param.vietnamese ? "Vietnamese" : "English"; });

// Clicks rows 0, 4, 1 and 2, so the expected ids are not in menu order and a mix-up between rows
// would show.
TEST_F(GtkTrayTest, MenuClicksReportTheItemsIds) {
    start_registered();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto entries = full_layout();
    ASSERT_EQ(entries.size(), 5u);
    click(entries[0].id);
    ASSERT_TRUE(wait_until([&] { return recorded_->menu_events.size() == 1; }));
    click(entries[4].id);
    ASSERT_TRUE(wait_until([&] { return recorded_->menu_events.size() == 2; }));
    click(entries[1].id);
    click(entries[2].id);
    ASSERT_TRUE(wait_until([&] { return recorded_->menu_events.size() == 4; }));
    EXPECT_EQ(recorded_->menu_events, (std::vector<std::string>{"tray_show", "tray_quit",
                                                                "tray_backup", "tray_keep_alive"}));
    // A menu choice must not also arrive through the activation callback.
    EXPECT_EQ(recorded_->activations, 0);
}

TEST_F(GtkTrayTest, MiddleClickIsASecondaryActivationNotAMenuChoice) {
    start_registered();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // A method without results still returns an empty tuple, so a null here means an error.
    EXPECT_TRUE(call(host_, item_.bus, item_.path, kItemInterface, "SecondaryActivate",
                     g_variant_new("(ii)", 10, 20)));
    ASSERT_TRUE(wait_until([&] { return recorded_->activations == 1; }));
    // Ayatana hosts send their own variant of the call.
    EXPECT_TRUE(call(host_, item_.bus, item_.path, kItemInterface, "XAyatanaSecondaryActivate",
                     g_variant_new("(u)", 0u)));
    ASSERT_TRUE(wait_until([&] { return recorded_->activations == 2; }));
    // Lets anything still queued run, so that a call reported twice would raise the count above 2.
    testing::drain_main_loop();
    EXPECT_EQ(recorded_->activations, 2);
    EXPECT_TRUE(recorded_->menu_events.empty());
}

// Follows the item through three pictures. After each change exactly one file may be left, and it
// must be the one that IconName points to.
TEST_F(GtkTrayTest, NewIconGoesUnderANewNameAndTheOldFileIsRemoved) {
    start_registered();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const fs::path first = item_string("IconName").value_or("");
    ASSERT_TRUE(fs::exists(first));

    const auto five = icon::render_app_icon(32, 5);
    tray_->set_icon(five);
    const fs::path second = item_string("IconName").value_or("");
    EXPECT_NE(second, first);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(pictures(), std::vector<fs::path>{second});
    expect_picture(second, five);

    // Back to the same picture as at first: still a name never used before.
    tray_->set_icon(icon::render_app_icon(32, 0));
    const fs::path third = item_string("IconName").value_or("");
    // Drawn from the same pixels as the first picture, so a name derived from the content alone
    // would repeat here.
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(pictures(), std::vector<fs::path>{third});
    expect_picture(third, icon::render_app_icon(32, 0));

    // A picture that cannot be written keeps the old one.
    tray_->set_icon(icon::IconPixels{});
    EXPECT_EQ(item_string("IconName"), third.string());
    EXPECT_EQ(pictures(), std::vector<fs::path>{third});
}

// The second text has characters of several bytes, and it must come through whole. The 200 letters
// are cut to 128, a limit counted in UTF-16 units, as the last test shows.
TEST_F(GtkTrayTest, TooltipBecomesTheTitle) {
    start_registered();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    tray_->set_tooltip("Lumaret Web — 5 unread messages");
    EXPECT_EQ(item_string("Title"), "Lumaret Web — 5 unread messages");
    tray_->set_tooltip("Lumaret Web — 12 tin nhắn chưa đọc");
    EXPECT_EQ(item_string("Title"), "Lumaret Web — 12 tin nhắn chưa đọc");
    // Cut to what the Windows tray would show.
    tray_->set_tooltip(std::string(200, 'x'));
    EXPECT_EQ(item_string("Title"), std::string(128, 'x'));
}

// The fixture starts no watcher by itself, so leaving out `start_registered` is enough to set up
// this case. The error has to name what was missing.
TEST_F(GtkTrayTest, WithoutAWatcherThereIsNoTrayAndNoFile) {
    auto tray = make_tray();
    ASSERT_FALSE(tray.ok());
    EXPECT_NE(tray.error().find("StatusNotifierWatcher"), std::string::npos) << tray.error();
    EXPECT_TRUE(files_in(icon_dir_).empty());
}

TEST_F(GtkTrayTest, RemoveTakesTheItemOffTheBusAndDeletesTheIcon) {
    start_registered();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Read beforehand, because the item can no longer tell its menu's path once it has been
    // removed.
    const std::string menu = menu_path();
    // With the icon replaced, removal has to delete the current picture and not the one from
    // creation.
    tray_->set_icon(icon::render_app_icon(32, 3));
    ASSERT_EQ(pictures().size(), 1u);

    tray_->remove();
    EXPECT_TRUE(files_in(icon_dir_).empty());
    wait_for_item_gone();
    std::string error;
    // Asks the menu directly: the item and its menu are separate objects, so one being gone does
    // not prove that the other is.
    EXPECT_FALSE(call(host_, item_.bus, menu, kMenuInterface, "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error))
        << "the menu is still exported";

    // Later updates and a second removal do nothing.
    tray_->set_icon(icon::render_app_icon(32, 9));
    tray_->set_tooltip("Lumaret Web — 9 unread messages");
    tray_->remove();
    EXPECT_TRUE(files_in(icon_dir_).empty());
    EXPECT_TRUE(recorded_->menu_events.empty());
}

// Here `remove` is never called, so the destructor alone has to do the cleaning up.
TEST_F(GtkTrayTest, DestroyingTheTrayAlsoRemovesItsIcon) {
    start_registered();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    tray_->set_icon(icon::render_app_icon(32, 1));
    tray_.reset();
    EXPECT_TRUE(files_in(icon_dir_).empty());
    wait_for_item_gone();
}

TEST_F(GtkTrayTest, PicturesOfAnEarlierRunAreClearedAndTheFolderMadePrivate) {
    fs::create_directories(icon_dir_);
    // Sets mode 0755 on a folder that already exists, so reaching 0700 below takes an actual
    // change of mode and not just a private creation.
    fs::permissions(icon_dir_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    // A finished picture and a half-written one must both go, while the file with an unrelated
    // name must stay.
    write_file(icon_dir_ / "tray-99999-1.png", "old");
    write_file(icon_dir_ / ".tray-99999-2.png.Ab12Cd", "half");
    write_file(icon_dir_ / "notes.txt", "not ours");
    start_registered();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const fs::path current = item_string("IconName").value_or("");
    // The current picture's name is not known in advance, so the list is sorted to match the order
    // of `files_in`.
    std::vector<fs::path> want{current, icon_dir_ / "notes.txt"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files_in(icon_dir_), want);
    struct stat st {};
    ASSERT_EQ(stat(icon_dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A watcher is running, so the refusal must come from the folder. The inner block ends the watcher
// before the connection it borrows is released.
TEST(GtkTrayFolder, AFileWhereTheFolderShouldBeMeansNoTray) {
    ensure_gtk();
    TempDir dir;
    GDBusConnection* host = open_private_bus();
    ASSERT_NE(host, nullptr);
    {
        MockWatcher watcher(host);
        write_file(dir / "lumaret-web-tray", "in the way");
        auto factory = make_gtk_tray_factory(dir / "lumaret-web-tray");
        auto tray = factory->create_tray(
            icon::render_app_icon(32, 0), "Lumaret Web", app::tray_menu(false), [](std::string) {},
            [] {});
        EXPECT_FALSE(tray.ok());
    }
    g_object_unref(host);
}

TEST(TrayTooltip, CutToUtf16UnitsWithoutSplittingCharacters) {
    struct Case {
        std::string text;
        size_t units;
        std::string want;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
    // "ab" takes two units and the emoji two more, so a limit of 3 drops the emoji whole and
    // leaves "ab", while 4 keeps it. The limit counts units and not bytes: two of the three-byte
    // letters fit into 2.
    const Case cases[] = {
        {"Lumaret Web", 128, "Lumaret Web"},
        {std::string(128, 'a'), 128, std::string(128, 'a')},
        {std::string(129, 'a'), 128, std::string(128, 'a')},
        {"ab" + emoji, 3, "ab"},
        {"ab" + emoji, 4, "ab" + emoji},
        {"ạạạ", 2, "ạạ"},  // three bytes each, one unit each
        {"", 128, ""},
        {"ok\xFFok", 128, "ok\xEF\xBF\xBDok"},  // invalid byte replaced
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::cut_to_utf16_units(c.text, c.units), c.want)
            << "\"" << c.text << "\" to " << c.units;
    }
}

}  // namespace
}  // namespace lumaret::platform
