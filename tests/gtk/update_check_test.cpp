// The update check command against a local HTTPS server that trickles its
// manifest: the check gives up at its deadline, says so, and the next check
// is taken.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "app/commands.h"
#include "app/dispatch.h"
#include "fakes/app_harness.h"
#include "platform/gtk/http_client.h"
#include "update_server.h"

namespace lumaret::app {
namespace {

using namespace std::chrono_literals;

TEST(UpdateCheckCommand, AServerThatTricklesItsManifestMeetsTheDeadline) {
    testing::UpdateServer server;
    ASSERT_TRUE(server.ok());
    // A byte every two seconds: never long enough for the receive timeout,
    // and the whole manifest would take 22 seconds.
    server.put("apps.json", R"({"apps":[]})");

    testing::AppHarness h;
    auto sidebar = std::make_shared<testing::ViewRecord>();
    h.ctx.sidebar = std::make_unique<testing::FakeWebView>(sidebar);
    auto queue = std::make_shared<EventQueue>(h.loop);
    queue->set_handler([&h](LoopEvent& e) { handle_event(h.ctx, e); });
    h.ctx.proxy = EventProxy(queue);
    struct Close {
        std::shared_ptr<EventQueue> queue;
        ~Close() { queue->close(); }
    } close{queue};
    const Deployment served = server.deployment();
    h.deployment.update_base_url = served.update_base_url + "/drip/2";
    h.deployment.extra_ca_bundle = served.extra_ca_bundle;
    auto real = platform::make_curl_http_client();
    h.http.answer = [&real](const platform::HttpRequest& r) { return real->get(r); };
    h.updates.check_deadline = 3s;

    auto post = [&](const std::string& text) {
        LoopEvent e(AppEvent(events::SidebarMessage{text}));
        handle_event(h.ctx, e);
    };
    auto last_state = [&] {
        const std::string& script = sidebar->scripts.back();
        const std::string open = "window.__renderState(";
        auto start = script.find(open) + open.size();
        return nlohmann::json::parse(script.substr(start, script.rfind(')') - start));
    };

    post(R"({"action":"check_update","manual":true})");
    ASSERT_EQ(h.workers.pending(), 1u);
    // The check runs here, to its end, and posts its outcome.
    h.workers.run_all();
    h.loop.run_pending();
    EXPECT_FALSE(h.ctx.app.update_checking);
    EXPECT_EQ(
        last_state()["backup_toast"],
        (nlohmann::json{{"message", "Update check failed: Update server did not answer in time"},
                        {"ok", false}}));
    EXPECT_EQ(last_state()["update_checking"], false);
    ASSERT_EQ(h.http.urls().size(), 1u);
    EXPECT_NE(h.http.urls()[0].find("/drip/2/apps.json?t="), std::string::npos);

    // The next check is taken.
    post(R"({"action":"check_update","manual":true})");
    EXPECT_EQ(h.workers.started(), 2u);
    EXPECT_TRUE(h.ctx.app.update_checking);
    EXPECT_EQ(last_state()["update_checking"], true);
}

}  // namespace
}  // namespace lumaret::app
