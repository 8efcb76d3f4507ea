// Backs up one profile tree the way the program does and prints what it
// took, as one JSON object, for bench/backup_bench.py:
//
//   backup_run --profile DIR --out DIR [--workers N] [--no-fsync]
//
// DIR of --profile holds the EBWebView folder. The idle figure is the
// resident memory just before the backup starts; the peak is the process's
// high-water mark afterwards.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../proc_status.h"
#include "backup/writer.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: backup_run --profile DIR --out DIR [--workers N] [--no-fsync]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lumaret;
    backup::BackupJob job;
    job.account.id = "0123456789ab";
    job.account.name = "Bench";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--profile" && has_value) {
            job.profile_dir = argv[++i];
        } else if (arg == "--out" && has_value) {
            job.backup_folder = argv[++i];
        } else if (arg == "--workers" && has_value) {
            job.compress.workers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--no-fsync") {
            job.durable = false;
        } else {
            return usage();
        }
    }
    if (job.profile_dir.empty() || job.backup_folder.empty()) {
        return usage();
    }
    job.backed_up_at = backup::backup_time_stamp(::time(nullptr));

    const long idle_kib = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    auto result = backup::write_workspace_backup(job);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak_kib = status_kib("VmHWM");
    if (!result.ok()) {
        std::fprintf(stderr, "backup failed: %s\n", result.error().c_str());
        return 1;
    }
    std::printf(
        "{\"seconds\": %.3f, \"files\": %llu, \"skipped\": %llu, \"idle_kib\": %ld, "
        "\"peak_kib\": %ld, \"archive\": \"%s\"}\n",
        seconds, static_cast<unsigned long long>(result->files),
        static_cast<unsigned long long>(result->skipped), idle_kib, peak_kib,
        result->archive_path.c_str());
    return 0;
}
