/*
 * Times both directions of the configuration's JSON form for fifty accounts: writing the text and
 * parsing it back, each reported in bytes per second. Both benchmarks take their data from
 * fifty_workspaces(), built before the timed loop, so the parser reads exactly what the serialiser
 * writes.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "config/json.h"
#include "config/model.h"

namespace {

using namespace lumaret::config;

AppConfig fifty_workspaces() {
    AppConfig config;
    for (size_t i = 0; i < 50; ++i) {
        AccountProfile account = new_account("Công việc " + std::to_string(i), i);
        if (i % 3 == 0) {
            // Multiples of six get Http and the other multiples of three Socks5: 0 and 6 against 3
            // and 9.
            account.proxy.kind = i % 2 == 0 ? ProxyKind::Http : ProxyKind::Socks5;
            account.proxy.host = "proxy" + std::to_string(i) + ".example.com";
            account.proxy.port = "8080";
            account.proxy.username = "user" + std::to_string(i);
            account.proxy.password = "dpapi:" + std::string(96, 'a');
        }
        if (i % 2 == 0) {
            account.backup_dir = "/home/user/Google Drive/Lumaret";
            account.last_backup_at = "2024-05-01T10:20:30+07:00";
        }
        config.accounts.push_back(std::move(account));
    }
    // front() needs a non-empty list, which the loop above guarantees.
    config.active_account_id = config.accounts.front().id;
    config.settings.window_bounds = WindowBounds{-1920, 40, 1240, 800, false};
    return config;
}

void BM_ConfigToJson(benchmark::State& state) {
    const AppConfig config = fifty_workspaces();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = config_to_json(config);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ConfigToJson);

void BM_ParseConfigJson(benchmark::State& state) {
    const std::string text = config_to_json(fifty_workspaces());
    for (auto _ : state) {
        auto parsed = parse_config_json(text);
        if (!parsed.ok()) {
            // A failed parse ends the run with an error, so the time of an error path is never
            // reported as parsing speed.
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseConfigJson);

}  // namespace
