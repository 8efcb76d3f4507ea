#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "child_process.h"
#include "fakes/fakes.h"
#include "platform/gtk/gtk_platform.h"

namespace lumaret::platform {
namespace {

using lumaret::testing::ChildProcess;
using lumaret::testing::TempDir;

constexpr const char* kAppId = "QuorrelVane.LumaretWeb";

// Whether some connection owns the application's name on our session bus.
bool name_has_owner() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        ADD_FAILURE() << "no session bus";
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kAppId), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
        ADD_FAILURE() << "NameHasOwner failed";
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// For a first instance living in this process: its main context must keep
// running while the child talks to it over the bus.
std::optional<std::string> read_line_serving(ChildProcess& child) {
    const gint64 give_up = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < give_up) {
        if (auto line = child.read_line(std::chrono::milliseconds(0))) {
            return line;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(1000);
        }
    }
    return std::nullopt;
}

class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        // These run under a private session bus (tests/with-display.sh).
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
        ASSERT_TRUE(init_gtk());
    }
};

class FirstInstance : public SingleInstance, public ::testing::WithParamInterface<bool> {};

// The first instance runs with a display (a GtkApplication) or without one
// (a plain GApplication); either way a later start reaches it.
TEST_P(FirstInstance, ASecondStartActivatesTheFirstAndIsRefused) {
    TempDir dir;
    std::map<std::string, std::optional<std::string>> env;
    if (!GetParam()) {
        env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    }
    {
        ChildProcess first("instance", dir.path().string(), env);
        ASSERT_TRUE(first.started());
        ASSERT_EQ(first.read_line(), "acquired first") << first.stderr_text();
        EXPECT_TRUE(name_has_owner());

        struct stat st {};
        ASSERT_EQ(stat((dir / "lumaret-web.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        auto second = make_single_instance(kAppId);
        EXPECT_EQ(second->acquire(dir.path()), InstanceClaim::HandedOver);
        // The first instance hears about it, on its UI thread.
        EXPECT_EQ(first.read_line(), "activated ui") << first.stderr_text();

        first.close_stdin();
        EXPECT_EQ(first.wait(), 0) << first.stderr_text();
    }
    // Both the bus name and the lock went with the first process.
    auto third = make_single_instance(kAppId);
    EXPECT_EQ(third->acquire(dir.path()), InstanceClaim::First);
    EXPECT_EQ(third->acquire(dir.path()), InstanceClaim::First)
        << "asking twice gives the same answer";
}

INSTANTIATE_TEST_SUITE_P(SingleInstance, FirstInstance, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WithDisplay" : "WithoutDisplay");
});

TEST_F(SingleInstance, TheLaunchersStartupTimeReachesTheFirstInstance) {
    // Window managers weigh this time when the first window asks to come
    // forward on a later start.
    TempDir dir;
    ChildProcess first("instance", dir.path().string());
    ASSERT_EQ(first.read_line(), "acquired first") << first.stderr_text();
    {
        ChildProcess second("instance", dir.path().string(),
                            {{"DESKTOP_STARTUP_ID", "lumaret-test-1_TIME4242"}});
        EXPECT_EQ(second.read_line(), "acquired handed over") << second.stderr_text();
        EXPECT_EQ(second.wait(), 0);
    }
    EXPECT_EQ(first.read_line(), "activated ui") << first.stderr_text();
    EXPECT_EQ(first.read_line(), "user time 4242") << first.stderr_text();
}

TEST_F(SingleInstance, AnActivationBeforeTheHandlerIsSetIsHarmless) {
    TempDir dir;
    auto first = make_single_instance(kAppId);
    ASSERT_EQ(first->acquire(dir.path()), InstanceClaim::First);
    {
        ChildProcess second("instance", dir.path().string());
        ASSERT_EQ(read_line_serving(second), "acquired handed over") << second.stderr_text();
        second.close_stdin();
        EXPECT_EQ(second.wait(), 0);
    }
    // A bus round trip after the child left puts its activation in our
    // queue; deliver it while no handler is set.
    EXPECT_TRUE(name_has_owner());
    for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    int calls = 0;
    first->on_activate([&] { ++calls; });
    {
        ChildProcess third("instance", dir.path().string());
        ASSERT_EQ(read_line_serving(third), "acquired handed over") << third.stderr_text();
        third.close_stdin();
        EXPECT_EQ(third.wait(), 0);
    }
    const gint64 give_up = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (calls == 0 && g_get_monotonic_time() < give_up) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    EXPECT_EQ(calls, 1);
}

TEST_F(SingleInstance, ARefusedStartNeverClaimsTheBusName) {
    // Another process holds the lock but never registers on this bus (it
    // is still starting, or on another bus). The newcomer must not take the
    // name from it, and gives up once it has waited for the name.
    TempDir dir;
    const int fd = open((dir / "lumaret-web.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    {
        ChildProcess late("instance", dir.path().string(), {{"LUMARET_TEST_STAY", "1"}});
        ASSERT_EQ(late.read_line(), "acquired unreachable") << late.stderr_text();
        EXPECT_FALSE(name_has_owner());
        late.close_stdin();
        EXPECT_EQ(late.wait(), 0);
        EXPECT_NE(late.stderr_text().find("it is not on this session bus"), std::string::npos)
            << late.stderr_text();
    }
    close(fd);
    ChildProcess now_first("instance", dir.path().string());
    EXPECT_EQ(now_first.read_line(), "acquired first") << now_first.stderr_text();
}

TEST_F(SingleInstance, AStartOnAnotherBusCannotReachTheFirstAndNeverRunsBesideIt) {
    // The first instance on this bus; a later start on one of its own and
    // without $XDG_RUNTIME_DIR (another login, a sudo shell, a remote
    // session) finds the data folder's lock all the same.
    TempDir dir;
    const char* ours = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(ours, nullptr);
    const std::string our_address = ours;
    GTestDBus* other_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(other_bus);
    const std::string other_address = g_test_dbus_get_bus_address(other_bus);
    // g_test_dbus_up points this process at the new bus; it stays on its own.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", our_address.c_str(), TRUE);

    ChildProcess first("instance", dir.path().string());
    ASSERT_EQ(first.read_line(), "acquired first") << first.stderr_text();
    {
        ChildProcess elsewhere(
            "instance", dir.path().string(),
            {{"DBUS_SESSION_BUS_ADDRESS", other_address}, {"XDG_RUNTIME_DIR", std::nullopt}});
        EXPECT_EQ(elsewhere.read_line(), "acquired unreachable") << elsewhere.stderr_text();
        EXPECT_EQ(elsewhere.wait(), 0);
    }
    {
        // The same with no bus at all.
        ChildProcess busless("instance", dir.path().string(),
                             {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                              {"XDG_RUNTIME_DIR", std::nullopt},
                              {"DISPLAY", std::nullopt}});
        EXPECT_EQ(busless.read_line(), "acquired unreachable") << busless.stderr_text();
        EXPECT_EQ(busless.wait(), 0);
    }
    // On this bus the first one is reached as ever.
    {
        ChildProcess here("instance", dir.path().string(), {{"XDG_RUNTIME_DIR", std::nullopt}});
        EXPECT_EQ(here.read_line(), "acquired handed over") << here.stderr_text();
        EXPECT_EQ(here.wait(), 0);
    }
    EXPECT_EQ(first.read_line(), "activated ui") << first.stderr_text();
    first.close_stdin();
    EXPECT_EQ(first.wait(), 0);
    g_test_dbus_down(other_bus);
    g_object_unref(other_bus);
}

struct NoBusCase {
    const char* name;
    bool dead_address;  // else no address at all and no $XDG_RUNTIME_DIR/bus
};

void PrintTo(const NoBusCase& c, std::ostream* os) {
    *os << c.name;
}

class SingleInstanceWithoutBus : public ::testing::TestWithParam<NoBusCase> {};

TEST_P(SingleInstanceWithoutBus, TheDataFoldersLockRefusesASecondStart) {
    TempDir dir;
    const auto data_folder = dir / "data";
    const auto other_data_folder = dir / "other";
    std::filesystem::create_directories(data_folder);
    std::filesystem::create_directories(other_data_folder);
    std::filesystem::create_directories(dir / "runtime");
    std::map<std::string, std::optional<std::string>> env;
    if (GetParam().dead_address) {
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus-here").string();
    } else {
        env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    }

    ChildProcess first("instance", data_folder.string(), env);
    ASSERT_EQ(first.read_line(), "acquired first") << first.stderr_text();
    {
        ChildProcess second("instance", data_folder.string(), env);
        EXPECT_EQ(second.read_line(), "acquired unreachable") << second.stderr_text();
        second.close_stdin();
        EXPECT_EQ(second.wait(), 0);
    }
    {
        // Another data folder is another program's: the bus is no guard
        // here.
        ChildProcess unguarded("instance", other_data_folder.string(), env);
        EXPECT_EQ(unguarded.read_line(), "acquired first") << unguarded.stderr_text();
    }
    // Even a crash releases the lock.
    first.kill_now();
    first.wait();
    ChildProcess after("instance", data_folder.string(), env);
    EXPECT_EQ(after.read_line(), "acquired first") << after.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(SingleInstance, SingleInstanceWithoutBus,
                         ::testing::Values(NoBusCase{"DeadAddress", true},
                                           NoBusCase{"NoAddress", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaret::platform
