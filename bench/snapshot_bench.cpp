// The sidebar snapshot of a state push for 50 workspaces: built and
// serialised and wrapped into the page call, as push_state
// does on every change.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/cloud_location.h"
#include "config/model.h"
#include "sidebar/page_calls.h"
#include "sidebar/snapshot.h"
#include "updater/update_info.h"
#include "workspaces/registry.h"

namespace {

using namespace lumaret;

// Measures how long it takes to turn fifty workspaces into the script that renders them. State
// owns all the data a snapshot needs; fifty_workspaces fills it once, and the benchmark makes one
// SnapshotInput from it ahead of the timed loop. Each iteration then builds the snapshot value and
// wraps it in the page call.
struct State {
    config::AppConfig config;
    workspaces::Registry registry;
    std::filesystem::path data_dir = "/home/user/.local/share/lumaret-web";
    std::string system_lang = "vi";
    std::vector<backup::CloudLocation> clouds = {
        {"google_drive", "Google Drive", "/home/user/Google Drive"},
        {"dropbox", "Dropbox", "/home/user/Dropbox"}};
    std::optional<sidebar::Banner> banner;
    std::optional<updater::UpdateInfo> update;
};

// Fifty workspaces: one visible, a few live in the background with unread
// messages, the rest resting; every third one behind a proxy.
State fifty_workspaces() {
    State s;
    for (size_t i = 0; i < 50; ++i) {
        config::AccountProfile account = config::new_account("Công việc " + std::to_string(i), i);
        // Indices 0, 3, ... 48 get a proxy, 17 in all. Even ones use Http and odd ones Socks5, so
        // 0 and 6 differ from 3 and 9.
        if (i % 3 == 0) {
            account.proxy.kind = i % 2 == 0 ? config::ProxyKind::Http : config::ProxyKind::Socks5;
            account.proxy.host = "proxy" + std::to_string(i) + ".example.com";
            account.proxy.port = "8080";
            account.proxy.username = "user" + std::to_string(i);
        }
        if (i % 2 == 0) {
            account.backup_dir = "/home/user/Google Drive/Lumaret";
            account.last_backup_at = "2024-05-01T10:20:30+07:00";
        }
        // Registration must precede the `at` lookup, and both read account.id, so they come before
        // the account is moved into the list.
        workspaces::register_workspace(s.registry, account.id, platform::Millis{0});
        auto& runtime = s.registry.at(account.id);
        runtime.state = i == 0  ? workspaces::RunState::Visible
                        : i < 5 ? workspaces::RunState::Background
                                : workspaces::RunState::Resting;
        // Workspaces 0 to 4 get 0, 7, 14, 21 and 28, so the visible one has nothing unread.
        runtime.unread = i < 5 ? static_cast<uint32_t>(i * 7) : 0;
        s.config.accounts.push_back(std::move(account));
    }
    s.config.active_account_id = s.config.accounts.front().id;
    return s;
}

void BM_SnapshotFiftyWorkspaces(benchmark::State& state) {
    const State s = fifty_workspaces();
    const sidebar::SnapshotInput input{s.config, s.registry, s.data_dir, s.system_lang, s.clouds,
                                       s.banner, s.update,   false,      false,         false};
    size_t bytes = 0;
    for (auto _ : state) {
        std::string script =
            sidebar::page_call(sidebar::kRenderState, sidebar::snapshot_value(input));
        bytes = script.size();
        benchmark::DoNotOptimize(script);
    }
    // The input stays the same throughout, so the last script's length stands for every iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SnapshotFiftyWorkspaces)->Unit(benchmark::kMicrosecond);

}  // namespace
