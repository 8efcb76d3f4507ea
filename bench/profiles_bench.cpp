// The start-up folder-name pass over many workspaces. Each run starts from
// the same configuration in a data folder whose "profiles" folder is empty,
// so every folder check answers "absent" and the figure is the pass itself.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/model.h"
#include "config/profiles.h"

namespace {

namespace fs = std::filesystem;
using namespace lumaret;
using namespace lumaret::config;

class NoPause final : public platform::Sleeper {
  public:
    void sleep_for(platform::Millis) override {}
};

class DataFolder {
  public:
    DataFolder() {
        std::string pattern = (fs::temp_directory_path() / "lumaret-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
            fs::create_directories(path_ / "profiles");
        }
    }
    ~DataFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

enum class Shape {
    // Distinct names, folder names already in line: what every later start sees.
    Settled,
    // Distinct names without folder names: the first start after an upgrade.
    Unnamed,
    // Every workspace called "Workspace", folders "Workspace", "Workspace (2)", ...
    SameName,
};

AppConfig workspaces(size_t n, Shape shape) {
    AppConfig config;
    config.accounts.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string name =
            shape == Shape::SameName ? "Workspace" : "Công việc " + std::to_string(i);
        AccountProfile account = new_account(name, i);
        if (shape == Shape::Unnamed) {
            account.folder_name.reset();
        } else if (shape == Shape::SameName && i > 0) {
            account.folder_name = name + " (" + std::to_string(i + 1) + ")";
        }
        config.accounts.push_back(std::move(account));
    }
    config.active_account_id = config.accounts.front().id;
    return config;
}

void run(benchmark::State& state, Shape shape) {
    const size_t n = static_cast<size_t>(state.range(0));
    const AppConfig original = workspaces(n, shape);
    DataFolder folder;
    NoPause sleeper;
    for (auto _ : state) {
        state.PauseTiming();
        AppConfig config = original;
        state.ResumeTiming();
        bool changed = normalise_profile_folders(folder.path(), config, sleeper);
        benchmark::DoNotOptimize(changed);
    }
    state.counters["workspaces"] = static_cast<double>(n);
}

void BM_NormaliseSettled(benchmark::State& state) {
    run(state, Shape::Settled);
}
void BM_NormaliseUnnamed(benchmark::State& state) {
    run(state, Shape::Unnamed);
}
void BM_NormaliseSameName(benchmark::State& state) {
    run(state, Shape::SameName);
}

BENCHMARK(BM_NormaliseSettled)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormaliseUnnamed)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormaliseSameName)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
