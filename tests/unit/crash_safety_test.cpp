// Crash safety. A child process runs real configuration saves, backups or
// restores, several in a row, announcing each step that changes the disk
// and waiting there for the parent. The parent kills it with SIGKILL at
// step N (while it waits there, or just after letting it go on), once for
// every step, then does what the next start does (the configuration load
// and the restore repair) and checks that what is on disk is exactly the
// state before the interrupted operation or the one after it: never a mix,
// never nothing.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backup/archive_format.h"
#include "backup/restore.h"
#include "backup/writer.h"
#include "config/json.h"
#include "config/load.h"
#include "config/storage.h"
#include "fakes/fakes.h"
#include "fakes/log_capture.h"
#include "restore_test_support.h"
#include "util/fd.h"
#include "util/file_steps.h"

namespace lumaret {
namespace {

namespace fs = std::filesystem;
using lumaret::testing::FakeDataProtection;
using lumaret::testing::FakeSleeper;
using lumaret::testing::LogCapture;
using lumaret::testing::read_file;
using lumaret::testing::TempDir;
using lumaret::testing::write_file;

using Tree = std::map<std::string, std::string>;

// ------------------------------------------------------------ child side

// The child's ends of the two pipes.
int g_up = -1;
int g_down = -1;
std::mutex g_announce_mutex;

// Tells the parent about a step ("<operation>|<step>|<file name>") and waits
// for its go-ahead. Without one the parent is gone, and so is the child.
void announce(int operation, const std::string& step, const fs::path& path) {
    std::lock_guard lock(g_announce_mutex);
    const std::string line =
        std::to_string(operation) + "|" + step + "|" + path.filename().string() + "\n";
    if (write_all(g_up, line) != 0) {
        ::_exit(90);
    }
    char go = 0;
    ssize_t n = 0;
    do {
        n = ::read(g_down, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        ::_exit(91);
    }
}

// ----------------------------------------------------------- parent side

enum class Kill { AtStep, AfterStep };

struct Announced {
    int operation = 0;
    std::string step;
    std::string name;
};

Announced parse_announced(const std::string& line) {
    Announced a;
    const size_t bar1 = line.find('|');
    const size_t bar2 = line.find('|', bar1 + 1);
    a.operation = std::stoi(line.substr(0, bar1));
    a.step = line.substr(bar1 + 1, bar2 - bar1 - 1);
    a.name = line.substr(bar2 + 1);
    return a;
}

struct ChildRun {
    std::vector<Announced> steps;
    bool finished = false;  // ran every operation and said so
    std::string failure;    // what the child reported instead
};

// Reads one line from `fd`; nullopt at the end of the output or when nothing
// comes for half a minute (a hung child, not a measurement).
std::optional<std::string> read_line(int fd, std::string& buffer) {
    for (;;) {
        if (const size_t end = buffer.find('\n'); end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) {
            return std::nullopt;
        }
        char block[512];
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        buffer.append(block, static_cast<size_t>(n));
    }
}

// Runs `operations` in a child; kills it at announced step `kill_at` (1 is
// the first; 0: never). `operations` returns "" or what went wrong.
ChildRun run_child(const std::function<std::string()>& operations, size_t kill_at, Kill how) {
    ChildRun run;
    int up[2];
    int down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        ::close(up[0]);
        ::close(down[1]);
        g_up = up[1];
        g_down = down[0];
        const std::string failure = operations();
        (void)write_all(g_up, failure.empty() ? std::string("done\n") : "failed " + failure + "\n");
        ::_exit(failure.empty() ? 0 : 3);
    }
    ::close(up[1]);
    ::close(down[0]);
    Fd from_child(up[0]);
    Fd to_child(down[1]);
    std::string buffer;
    bool killed = false;
    while (auto line = read_line(from_child.get(), buffer)) {
        if (*line == "done") {
            run.finished = true;
            break;
        }
        if (line->starts_with("failed ")) {
            run.failure = line->substr(7);
            break;
        }
        run.steps.push_back(parse_announced(*line));
        if (run.steps.size() == kill_at) {
            if (how == Kill::AfterStep) {
                (void)write_all(to_child.get(), "g");
            }
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (write_all(to_child.get(), "g") != 0) {
            break;
        }
    }
    if (!killed && !run.finished && run.failure.empty()) {
        ADD_FAILURE() << "the child stopped talking after " << run.steps.size() << " steps";
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        // Let go just before its last step, the child may have finished.
        const bool ended_by_kill = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const bool ended_alone = how == Kill::AfterStep && WIFEXITED(status);
        EXPECT_TRUE(ended_by_kill || ended_alone) << "status " << status;
    } else {
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    }
    return run;
}

// One kind of operation, repeated: operation k turns state k - 1 into
// state k.
struct Scenario {
    const char* name;
    int operations;
    // The file or folder whose rename makes an operation's result current.
    std::string switch_name;
    // Other steps ("<step>|<name>") the operations must go through, so that
    // kills land there too.
    std::vector<std::string> must_reach;
    // Lays state 0 into a fresh folder.
    std::function<void(const fs::path& root)> prepare;
    // In the child: operations 1 to `operations`, announcing each step.
    std::function<std::string(const fs::path& root)> run;
    // What the next start does, then which state is there; nullopt (with
    // a test failure saying what was found) when it is none of them.
    std::function<std::optional<int>(const fs::path& root)> start_again;
};

// The state once the first `n` steps were done.
int state_after(const Scenario& s, const std::vector<Announced>& steps, size_t n) {
    int state = 0;
    for (size_t i = 0; i < n && i < steps.size(); ++i) {
        if (steps[i].step == file_step_name(FileStep::Renamed) && steps[i].name == s.switch_name) {
            state = steps[i].operation;
        }
    }
    return state;
}

struct Tally {
    int trials = 0;
    int old_state = 0;  // the state before the interrupted operation
    int new_state = 0;  // the one it was making
};

Tally run_trials(const Scenario& s) {
    Tally tally;
    // One run to the end: every step, and the last state.
    std::vector<Announced> all;
    {
        TempDir dir;
        s.prepare(dir.path());
        ChildRun full = run_child([&] { return s.run(dir.path()); }, 0, Kill::AtStep);
        EXPECT_TRUE(full.finished) << full.failure;
        EXPECT_EQ(s.start_again(dir.path()), s.operations);
        EXPECT_EQ(state_after(s, full.steps, full.steps.size()), s.operations);
        all = std::move(full.steps);
    }
    for (const std::string& wanted : s.must_reach) {
        EXPECT_TRUE(
            std::any_of(all.begin(), all.end(),
                        [&](const Announced& a) { return a.step + "|" + a.name == wanted; }))
            << "no step " << wanted;
    }
    for (Kill how : {Kill::AtStep, Kill::AfterStep}) {
        for (size_t n = 1; n <= all.size(); ++n) {
            SCOPED_TRACE(std::string(s.name) + ": killed " +
                         (how == Kill::AtStep ? "at" : "after") + " step " + std::to_string(n) +
                         " (" + std::to_string(all[n - 1].operation) + " " + all[n - 1].step + " " +
                         all[n - 1].name + ")");
            TempDir dir;
            s.prepare(dir.path());
            ChildRun run = run_child([&] { return s.run(dir.path()); }, n, how);
            EXPECT_TRUE(run.failure.empty()) << run.failure;
            const std::optional<int> found = s.start_again(dir.path());
            ++tally.trials;
            if (!found) {
                continue;  // the failure says what was there
            }
            const int interrupted =
                run.steps.size() >= n ? run.steps[n - 1].operation : all[n - 1].operation;
            const int now = state_after(s, run.steps, n);
            if (how == Kill::AtStep) {
                EXPECT_EQ(*found, now);
            } else {
                // Let go, the child may have made the next step.
                EXPECT_TRUE(*found == now || *found == interrupted) << "state " << *found;
            }
            if (*found == interrupted) {
                ++tally.new_state;
            } else if (*found == interrupted - 1) {
                ++tally.old_state;
            } else {
                ADD_FAILURE() << "state " << *found << " while operation " << interrupted << " ran";
            }
        }
    }
    std::printf("%s: %d trials, %d ended in the old state, %d in the new one\n", s.name,
                tally.trials, tally.old_state, tally.new_state);
    ::testing::Test::RecordProperty("trials", tally.trials);
    ::testing::Test::RecordProperty("old", tally.old_state);
    ::testing::Test::RecordProperty("new", tally.new_state);
    return tally;
}

// --------------------------------------------------------------- helpers

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(engine() & 0xFF);
    }
    return out;
}

// The picture (see backup::testing::picture) of a tree of these files.
Tree with_folders(const Tree& files) {
    Tree out = files;
    for (const auto& [rel, bytes] : files) {
        for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) {
            out[p.string()] = "<dir>";
        }
    }
    return out;
}

void write_tree(const fs::path& root, const Tree& files) {
    std::error_code ec;
    fs::remove_all(root, ec);
    for (const auto& [rel, bytes] : files) {
        write_file(root / rel, bytes);
    }
}

std::optional<int> which_tree(const std::vector<Tree>& states, const Tree& found) {
    for (size_t i = 0; i < states.size(); ++i) {
        if (with_folders(states[i]) == found) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

std::string describe(const Tree& tree) {
    std::string out;
    for (const auto& [rel, bytes] : tree) {
        out += rel + " (" + std::to_string(bytes.size()) + " bytes: " + bytes.substr(0, 12) + ")\n";
    }
    return out.empty() ? "nothing" : out;
}

const std::string kAccountId = "a1b2c3d4e5f6";

config::AccountProfile alpha() {
    config::AccountProfile account;
    account.id = kAccountId;
    account.name = "Alpha";
    account.folder_name = "Alpha";
    account.color = "#34C759";
    return account;
}

config::AppConfig config_with_alpha() {
    config::AppConfig config;
    config.accounts.push_back(alpha());
    config.active_account_id = kAccountId;
    return config;
}

// What start-up does first: the configuration, then the repair of
// interrupted restores. Nothing in it may be reported as damaged, and no
// repair may fail.
config::AppConfig start_up(const fs::path& data) {
    FakeDataProtection protection;
    FakeSleeper sleeper;
    config::LoadReport report;
    LogCapture logs;
    config::AppConfig loaded = config::load_config(data, protection, sleeper, &report);
    backup::recover_interrupted_restores(data, loaded);
    EXPECT_FALSE(report.kept_copy) << *report.kept_copy;
    EXPECT_FALSE(report.keep_in_place) << *report.keep_in_place;
    EXPECT_FALSE(report.save_error) << *report.save_error;
    for (const LogCapture::Line& line : logs.lines()) {
        EXPECT_LT(line.level, log::Level::Error) << line.message;
    }
    return loaded;
}

// Announces every step of the operation that the hooks are told about.
class AnnouncingSave final : public config::SaveHooks {
  public:
    int operation = 0;
    void after_step(FileStep step, const fs::path& path) override {
        announce(operation, file_step_name(step), path);
    }
};

// ------------------------------------------------------ configuration save

constexpr int kSaves = 8;

// Each state a different size, so that a file cut short or run together
// from two of them is none of them.
config::AppConfig config_state(int k) {
    config::AppConfig config = config_with_alpha();
    config.settings.theme = k % 2 == 0 ? "dark" : "light";
    config.accounts[0].last_backup_at = "2026-01-02 03:04:0" + std::to_string(k);
    for (int i = 0; i < k % 4; ++i) {
        const std::string n = std::to_string(k * 10 + i);
        config::AccountProfile extra;
        extra.id = "b0b0b0b0b0" + std::string(2 - n.size(), '0') + n;
        extra.name = "Beta " + n;
        extra.folder_name = extra.name;
        extra.proxy.host = std::string(static_cast<size_t>(40 * k), 'h') + ".lan";
        config.accounts.push_back(extra);
    }
    return config;
}

TEST(CrashSafety, AKilledConfigurationSaveLeavesTheOldOrTheNewFile) {
    // The exact bytes of each state, from an uninterrupted save.
    std::vector<std::string> bytes;
    std::vector<std::string> loaded_json;
    {
        TempDir scratch;
        FakeDataProtection protection;
        for (int k = 0; k <= kSaves; ++k) {
            const fs::path data = scratch / std::to_string(k);
            ASSERT_TRUE(config::save_config(data, config_state(k), protection).ok());
            bytes.push_back(read_file(data / config::kConfigFile));
            loaded_json.push_back(config::config_to_json(config_state(k)));
            // A state is loaded as it was saved, without a save of its own.
            ASSERT_EQ(config::config_to_json(start_up(data)), loaded_json.back()) << k;
            ASSERT_EQ(read_file(data / config::kConfigFile), bytes.back());
        }
    }

    Scenario s;
    s.name = "configuration save";
    s.operations = kSaves;
    s.switch_name = config::kConfigFile;
    s.must_reach = {"written|config.json.tmp", "flushed|config.json.tmp"};
    s.prepare = [](const fs::path& root) {
        FakeDataProtection protection;
        ASSERT_TRUE(config::save_config(root / "data", config_state(0), protection).ok());
    };
    s.run = [](const fs::path& root) -> std::string {
        FakeDataProtection protection;
        AnnouncingSave hooks;
        for (int k = 1; k <= kSaves; ++k) {
            hooks.operation = k;
            if (Status saved =
                    config::save_config(root / "data", config_state(k), protection, &hooks);
                !saved) {
                return saved.error();
            }
        }
        return "";
    };
    s.start_again = [&](const fs::path& root) -> std::optional<int> {
        const fs::path file = root / "data" / config::kConfigFile;
        if (!fs::is_regular_file(file)) {
            ADD_FAILURE() << "no configuration file";
            return std::nullopt;
        }
        const std::string found = read_file(file);
        for (int k = 0; k <= kSaves; ++k) {
            if (found == bytes[static_cast<size_t>(k)]) {
                EXPECT_EQ(config::config_to_json(start_up(root / "data")),
                          loaded_json[static_cast<size_t>(k)]);
                return k;
            }
        }
        ADD_FAILURE() << "a configuration of no state:\n" << found;
        return std::nullopt;
    };
    const Tally tally = run_trials(s);
    EXPECT_GE(tally.trials, 70);
    EXPECT_GT(tally.old_state, 0);
    EXPECT_GT(tally.new_state, 0);
}

// ------------------------------------------------------------ backup swap

constexpr int kBackups = 5;

// The session tree backed up in state k. In odd states a file larger than
// the archive's write buffer makes the archive take more than one write.
Tree backup_tree(int k) {
    Tree tree = {
        {"Local State", "state " + std::to_string(k)},
        {"Default/Preferences", std::string(static_cast<size_t>(100 * k + 1), 'p')},
    };
    if (k % 2 == 1) {
        tree["Default/IndexedDB/store " + std::to_string(k)] =
            random_bytes((size_t{1} << 20) + (size_t{16} << 10) * static_cast<size_t>(k),
                         static_cast<unsigned>(k));
    }
    return tree;
}

std::string stamp(int k) {
    return "2026-01-02 03:04:0" + std::to_string(k);
}

struct BackupPlace {
    fs::path cloud;
    fs::path profile;
    explicit BackupPlace(const fs::path& root)
        : cloud(root / "cloud"), profile(root / "data/profiles/Alpha") {}

    backup::BackupJob job(int k) const {
        backup::BackupJob job;
        job.account = alpha();
        job.backup_folder = cloud;
        job.profile_dir = profile;
        job.backed_up_at = stamp(k);
        job.compress.workers = 2;
        // A killed process loses nothing of what it wrote; the flushes are
        // for power cuts.
        job.durable = false;
        return job;
    }
    fs::path archive() const { return backup::backup_paths(cloud, alpha()).archive; }
};

// The state the archive holds, read back by the program's own reader.
std::optional<int> archived_state(const fs::path& archive, const fs::path& scratch,
                                  const std::vector<Tree>& states) {
    if (!fs::is_regular_file(archive)) {
        ADD_FAILURE() << "no archive at " << archive;
        return std::nullopt;
    }
    backup::RestoreSeams seams;
    seams.durable = false;
    auto read = backup::restore_archive_into(archive, scratch, seams);
    if (!read) {
        ADD_FAILURE() << "the archive does not read: " << read.error();
        return std::nullopt;
    }
    const Tree found = backup::testing::picture(scratch / "EBWebView");
    const std::optional<int> k = which_tree(states, found);
    if (!k) {
        ADD_FAILURE() << "an archive of no state:\n" << describe(found);
        return std::nullopt;
    }
    EXPECT_TRUE(read->metadata);
    if (read->metadata) {
        EXPECT_EQ(read->metadata->backed_up_at, stamp(*k));
    }
    return k;
}

TEST(CrashSafety, AKilledBackupKeepsTheOldOrTheNewArchive) {
    std::vector<Tree> states;
    for (int k = 0; k <= kBackups; ++k) {
        states.push_back(backup_tree(k));
    }
    int starts = 0;
    Scenario s;
    s.name = "backup swap";
    s.operations = kBackups;
    s.switch_name = BackupPlace(fs::path("/")).archive().filename().string();
    s.must_reach = {"created|Alpha.zip.tmp", "write|Alpha.zip.tmp"};
    s.prepare = [&](const fs::path& root) {
        const BackupPlace place(root);
        write_tree(place.profile / "EBWebView", states[0]);
        auto made = backup::write_workspace_backup(place.job(0));
        ASSERT_TRUE(made.ok()) << made.error();
    };
    s.run = [&](const fs::path& root) -> std::string {
        const BackupPlace place(root);
        for (int k = 1; k <= kBackups; ++k) {
            write_tree(place.profile / "EBWebView", states[static_cast<size_t>(k)]);
            backup::WriterSeams seams;
            const fs::path temp = backup::backup_paths(place.cloud, alpha()).temp;
            seams.write_hook = [k, temp](size_t) {
                announce(k, "write", temp);
                return 0;
            };
            seams.after_step = [k](FileStep step, const fs::path& path) {
                announce(k, file_step_name(step), path);
            };
            auto made = backup::write_workspace_backup(place.job(k), seams);
            if (!made) {
                return made.error();
            }
        }
        return "";
    };
    s.start_again = [&](const fs::path& root) -> std::optional<int> {
        const BackupPlace place(root);
        const std::optional<int> k = archived_state(place.archive(), root / "check1", states);
        // Now and then the next backup too: a leftover never stands in its
        // way.
        if (k && ++starts % 4 == 0) {
            write_tree(place.profile / "EBWebView", states[0]);
            auto made = backup::write_workspace_backup(place.job(0));
            EXPECT_TRUE(made.ok()) << made.error();
            EXPECT_FALSE(fs::exists(backup::backup_paths(place.cloud, alpha()).temp));
            EXPECT_EQ(archived_state(place.archive(), root / "check2", states), 0);
        }
        return k;
    };
    const Tally tally = run_trials(s);
    EXPECT_GE(tally.trials, 50);
    EXPECT_GT(tally.old_state, 0);
    EXPECT_GT(tally.new_state, 0);
}

// ---------------------------------------------------------- restore commit

constexpr int kRestores = 5;

// State 0 is the session before any restore; state k the tree of archive k.
// Trees differ in their names as well as their bytes.
Tree restore_tree(int k) {
    Tree tree = {
        {"Local State", "state " + std::to_string(k)},
        {"Default/Preferences", random_bytes(size_t{200} << 10, 100 + k)},
    };
    tree["Default/Only in " + std::to_string(k)] = std::to_string(k);
    return tree;
}

TEST(CrashSafety, AKilledRestoreLeavesTheOldOrTheNewSessionTree) {
    std::vector<Tree> states;
    for (int k = 0; k <= kRestores; ++k) {
        states.push_back(restore_tree(k));
    }
    TempDir archives;
    for (int k = 1; k <= kRestores; ++k) {
        std::vector<backup::testing::Named> entries;
        for (const auto& [rel, bytes] : states[static_cast<size_t>(k)]) {
            entries.push_back({"EBWebView/" + rel, bytes});
        }
        backup::testing::write_backup(archives / (std::to_string(k) + ".zip"), entries);
    }

    Scenario s;
    s.name = "restore commit";
    s.operations = kRestores;
    s.switch_name = std::string(backup::kTreeFolder);
    // Between the two moves, and while the old tree is being removed.
    s.must_reach = {"renamed|EBWebView._old", "removed|EBWebView._old", "write|_restore_staging"};
    s.prepare = [&](const fs::path& root) {
        FakeDataProtection protection;
        ASSERT_TRUE(config::save_config(root / "data", config_with_alpha(), protection).ok());
        write_tree(root / "data/profiles/Alpha/EBWebView", states[0]);
    };
    s.run = [&](const fs::path& root) -> std::string {
        config::AppConfig config = config_with_alpha();
        for (int k = 1; k <= kRestores; ++k) {
            backup::RestoreSeams seams;
            seams.durable = false;
            seams.on_write = [k](uint64_t) { announce(k, "write", "_restore_staging"); };
            seams.after_step = [k](FileStep step, const fs::path& path) {
                announce(k, file_step_name(step), path);
            };
            auto restored =
                backup::restore_workspace(config, root / "data", kAccountId,
                                          archives / (std::to_string(k) + ".zip"), {}, seams);
            if (!restored) {
                return restored.error();
            }
        }
        return "";
    };
    s.start_again = [&](const fs::path& root) -> std::optional<int> {
        const fs::path data = root / "data";
        (void)start_up(data);
        const fs::path profile = data / "profiles/Alpha";
        EXPECT_FALSE(fs::exists(profile / std::string(backup::kOldTreeFolder)));
        EXPECT_FALSE(fs::exists(profile / std::string(backup::kStagingFolder)));
        const Tree found = backup::testing::picture(profile / "EBWebView");
        const std::optional<int> k = which_tree(states, found);
        if (!k) {
            ADD_FAILURE() << "a session tree of no state:\n" << describe(found);
        }
        return k;
    };
    const Tally tally = run_trials(s);
    EXPECT_GE(tally.trials, 50);
    EXPECT_GT(tally.old_state, 0);
    EXPECT_GT(tally.new_state, 0);
}

// What a power cut, unlike a kill, would show: the staged files must reach
// the disk before the live tree goes aside, and the new tree's name before
// the old tree is removed, or the profile could come back with the new
// names over data never written, or with no tree at all.
TEST(CrashSafety, ARestoreFlushesTheNewTreeBeforeTheOldOneGoesAside) {
    TempDir dir;
    const fs::path profile = dir / "profiles/Alpha";
    write_tree(profile / "EBWebView", restore_tree(0));
    std::vector<backup::testing::Named> entries;
    for (const auto& [rel, bytes] : restore_tree(1)) {
        entries.push_back({"EBWebView/" + rel, bytes});
    }
    backup::testing::write_backup(dir / "in.zip", entries);

    std::vector<std::string> steps;
    const auto in_profile = [&](const fs::path& path) {
        return path == profile ? std::string("profile") : fs::relative(path, profile).string();
    };
    backup::RestoreSeams seams;  // durable, as the program restores
    seams.rename = [&](const fs::path& from, const fs::path& to) {
        const int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        steps.push_back("move " + in_profile(from) + " to " + in_profile(to));
        return err;
    };
    seams.after_step = [&](FileStep step, const fs::path& path) {
        if (step != FileStep::Renamed) {
            steps.push_back(std::string(file_step_name(step)) + " " + in_profile(path));
        }
    };
    auto restored = backup::restore_archive_into(dir / "in.zip", profile, seams);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "flushed _restore_staging/EBWebView",
                         "move EBWebView to EBWebView._old",
                         "move _restore_staging/EBWebView to EBWebView",
                         "folder flushed profile",
                         "removed EBWebView._old",
                     }));
    EXPECT_EQ(backup::testing::picture(profile / "EBWebView"), with_folders(restore_tree(1)));
}

}  // namespace
}  // namespace lumaret
