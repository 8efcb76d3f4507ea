// Restores one archive into a profile folder the way the program does and
// prints what it took, as one JSON object, for bench/restore_bench.py:
//
//   restore_run --archive FILE --profile DIR [--workers N]
//
// The idle figure is the resident memory just before the restore starts;
// the peak is the process's high-water mark afterwards.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../proc_status.h"
#include "backup/restore.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: restore_run --archive FILE --profile DIR [--workers N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lumaret;
    std::string archive;
    std::string profile;
    backup::RestoreSeams seams;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--archive" && has_value) {
            archive = argv[++i];
        } else if (arg == "--profile" && has_value) {
            profile = argv[++i];
        } else if (arg == "--workers" && has_value) {
            seams.workers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return usage();
        }
    }
    if (archive.empty() || profile.empty()) {
        return usage();
    }
    uint64_t reports = 0;
    seams.progress = [&](const backup::RestoreProgress&) { ++reports; };

    const long idle_kib = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    auto result = backup::restore_archive_into(archive, profile, seams);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak_kib = status_kib("VmHWM");
    if (!result.ok()) {
        std::fprintf(stderr, "restore failed: %s\n", result.error().c_str());
        return 1;
    }
    std::printf(
        "{\"seconds\": %.3f, \"files\": %llu, \"progress_calls\": %llu, \"idle_kib\": %ld, "
        "\"peak_kib\": %ld}\n",
        seconds, static_cast<unsigned long long>(result->files),
        static_cast<unsigned long long>(reports), idle_kib, peak_kib);
    return 0;
}
