// The UI thread while an update trickles in: a local HTTPS server sends the
// package at 1 KiB per second, the download runs on an update worker, and a
// loop timer posts an event every 10 ms through the program's event queue.
// Reported: the largest gap between two handled events while the download
// runs (goal: close to the 10 ms period, never the network's pace).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/events.h"
#include "platform/event_loop.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/http_client.h"
#include "updater/download.h"
#include "updater/workers.h"

namespace {

using namespace lumaret;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Measures how long the event loop goes without handling an event while a worker downloads a slow
// package. Server runs the Python server as a child process and serves from a temporary folder,
// into which the benchmark writes the package. The loop's timer and the worker post through the
// same proxy into one queue, whose handler records the gaps and quits the loop once the download's
// result arrives.
constexpr size_t kPackageBytes = 6 * 1024;
// Goes into the request as its rate; 6144 bytes at 1024 a second take about six seconds, room for
// some 600 ticks.
constexpr int kRate = 1024;
constexpr platform::Millis kEventPeriod{10};

// update_server.py in a folder of its own; stopped with the object.
class Server {
  public:
    // Starts the child and waits for its "ready" line. Each early return leaves port_ at 0, which
    // is how ok() reports failure.
    Server() {
        char tmpl[] = "/tmp/lumaret-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        root_ = tmpl;
        int in[2];
        int out[2];
        // O_CLOEXEC closes these descriptors in the child at exec; the dup2 copies on 0 and 1 do
        // not carry the flag and stay open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        const std::string root = root_.string();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", LUMARET_UPDATE_SERVER_SCRIPT, root.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit ends the child without running the exit
            // handlers it inherited from the benchmark.
            _exit(127);
        }
        close(in[0]);
        // With this copy left open, the read below would get no end of file if the child died
        // before writing its line.
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        // The 30 seconds apply to each byte, not to the whole line. A timeout or end of file
        // leaves a partial line, which the prefix check then judges.
        while (poll(&p, 1, 30000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        if (line.rfind("ready ", 0) == 0) {
            // "ready 8443" yields 8443, as the prefix is six characters long.
            port_ = std::stoi(line.substr(6));
        }
    }
    // Waiting after the kill reaps the child, so it is gone before its folder is removed.
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) {
            close(stdin_);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    bool ok() const { return port_ > 0; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    fs::path root() const { return root_; }

  private:
    fs::path root_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

void BM_UiGapDuringSlowDownload(benchmark::State& state) {
    Server server;
    if (!server.ok()) {
        state.SkipWithError("the update server did not start");
        return;
    }
    // The literal is split because "\x7fE" would read E as another hex digit.
    std::string package(
        "\x7f"
        "ELF",
        4);
    package.resize(kPackageBytes, 'x');
    {
        // The block closes the stream, so the file is complete before anything requests it.
        std::ofstream out(server.root() / "files" / "pkg", std::ios::binary);
        out << package;
    }
    const std::string digest = updater::sha256_hex(package);
    auto http = platform::make_curl_http_client();
    Deployment deployment;
    deployment.update_base_url = server.base();
    deployment.extra_ca_bundle = server.root() / "ca.pem";
    const updater::FetchOptions options = updater::fetch_options(deployment);
    const updater::StagingPlace place{std::nullopt, server.root()};

    for (auto _ : state) {
        auto loop = platform::make_gtk_event_loop();
        auto queue = std::make_shared<EventQueue>(*loop);
        EventProxy proxy(queue);
        SteadyClock::time_point last{};
        double max_gap_ms = 0;
        size_t handled = 0;
        bool staged = false;
        queue->set_handler([&](LoopEvent& event) {
            const auto now = SteadyClock::now();
            // The first event has no predecessor and only sets `last`. Events at 0, 10 and 35 ms
            // give a largest gap of 25.
            if (handled++ > 0) {
                max_gap_ms = std::max(
                    max_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
            }
            last = now;
            if (auto* app_event = std::get_if<AppEvent>(&event)) {
                if (auto* done = std::get_if<events::UpdateInstalled>(app_event)) {
                    staged = std::holds_alternative<updater::StagedUpdate>(done->result);
                    // Quits on success and failure alike, so a failed download cannot leave the
                    // loop running.
                    loop->quit(0);
                }
            }
        });
        auto ticks = loop->start_timer(kEventPeriod, [proxy] { proxy.post(events::Tick{}); });
        updater::ThreadWorkers workers;
        const auto started = SteadyClock::now();
        // The job uses locals by reference, so workers.stop() must come before they go out of
        // scope.
        workers.start([&](const std::atomic<bool>& cancelled) {
            // A copy, as the shared options are const and the cancel flag belongs to this worker.
            auto o = options;
            o.cancel = &cancelled;
            auto result = updater::download_update(
                *http, server.base() + "/trickle/pkg?rate=" + std::to_string(kRate), digest, o,
                place, 1);
            events::UpdateInstalled event;
            if (result) {
                event.result = *result;
            } else {
                event.result = result.error();
            }
            proxy.post(std::move(event));
        });
        loop->run();
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
        // The timer goes first so that it posts no more ticks, then the worker, and the queue both
        // post to is closed last.
        ticks.reset();
        workers.stop();
        queue->close();
        if (!staged) {
            state.SkipWithError("the download failed");
            return;
        }
        state.counters["max_gap_ms"] = max_gap_ms;
        state.counters["events"] = static_cast<double>(handled);
        state.counters["download_s"] = seconds;
    }
}
// One iteration already lasts seconds. Real time is used because the download is mostly waiting,
// which CPU time would hardly show.
BENCHMARK(BM_UiGapDuringSlowDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
