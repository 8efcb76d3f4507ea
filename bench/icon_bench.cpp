/*
 * Times render_app_icon at two sizes, each with the unread counts 0, 7 and 150.
 */
#include <benchmark/benchmark.h>

#include "icon/icon.h"

namespace {

void BM_IconRender(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const auto unread = static_cast<uint32_t>(state.range(1));
    for (auto _ : state) {
        auto icon = lumaret::icon::render_app_icon(size, unread);
        benchmark::DoNotOptimize(icon.rgba.data());
        benchmark::ClobberMemory();
    }
    // Items are pixels, 4096 an iteration at size 64 and 1024 at 32, so rates compare across
    // sizes.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(size) * size);
}

BENCHMARK(BM_IconRender)
    ->ArgNames({"size", "unread"})
    ->Args({64, 0})
    ->Args({64, 7})
    ->Args({64, 150})
    ->Args({32, 0})
    ->Args({32, 7})
    ->Args({32, 150});

}  // namespace
