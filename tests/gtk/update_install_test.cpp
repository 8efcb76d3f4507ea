// Installation end to end on Linux: a stand-in program is replaced by a new
// build that download_update staged from the local HTTPS server; the apply
// script waits for the old process, renames the checked copy beside the
// program over it, starts it and removes itself. Also: a copy changed after
// its check, and a program folder on a nearly full disk.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/wait_file.h"
#include "platform/gtk/http_client.h"
#include "platform/process.h"
#include "update_server.h"
#include "updater/download.h"
#include "updater/install.h"

namespace lumaret::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

pid_t start_program(const fs::path& exe) {
    const std::string path = exe.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

pid_t pid_in(const fs::path& marker) {
    return static_cast<pid_t>(std::stol(read_file(marker)));
}

void end_program(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<fs::path> copies_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(kNextPrefix)) {
            out.push_back(e.path());
        }
    }
    return out;
}

InstallRequest request_for(const StagedUpdate& staged, const fs::path& exe, pid_t pid) {
    InstallRequest request;
    request.staged = staged;
    request.executable = exe;
    request.pid = pid;
    return request;
}

fs::path script_beside(const StagedUpdate& staged, pid_t pid) {
    return staged.path.parent_path() / ("lumaret-web_apply_" + std::to_string(pid) + ".sh");
}

TEST(UpdateInstall, TheNewBuildReplacesTheProgramOnceTheOldOneHasEnded) {
    testing::UpdateServer server;
    ASSERT_TRUE(server.ok());
    testing::TempDir dir;
    const fs::path app = dir / "the app";
    const fs::path exe = app / "lumaret-web";
    fs::create_directories(app);
    fs::create_directories(dir / "run");
    fs::copy_file(LUMARET_STANDIN_OLD, exe);
    const std::string new_build = read_file(LUMARET_STANDIN_NEW);
    server.put("lumaret-web", new_build);

    // The running program.
    const pid_t old_pid = start_program(exe);
    ASSERT_GT(old_pid, 0);
    ASSERT_TRUE(testing::wait_for_file(app / "started-old"));

    auto http = platform::make_curl_http_client();
    auto staged =
        download_update(*http, server.url("/files/lumaret-web"), sha256_hex(new_build),
                        server.options(), StagingPlace{dir / "run", dir / "tmp"}, old_pid);
    ASSERT_TRUE(staged.ok()) << staged.error();
    const fs::path staging = staged->path.parent_path();
    const fs::path script = script_beside(*staged, old_pid);

    auto started =
        start_update_install(request_for(*staged, exe, old_pid), platform::system_launcher());
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(fs::exists(script));

    // While the old program runs nothing is moved and nothing new starts
    // (a few of the script's attempts pass meanwhile).
    EXPECT_FALSE(testing::wait_in_folder(
        app, [&] { return fs::exists(app / "started-new") || read_file(exe) == new_build; },
        2500ms));
    EXPECT_TRUE(fs::exists(staged->path));
    EXPECT_EQ(copies_in(app).size(), 1u);

    // The program quits.
    ::kill(old_pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(old_pid, &status, 0), old_pid);

    ASSERT_TRUE(testing::wait_for_file(app / "started-new"));
    const pid_t new_pid = pid_in(app / "started-new");
    EXPECT_EQ(read_file(exe), new_build);
    struct stat st;
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    // The script removes itself, the staged file and their emptied folder.
    EXPECT_TRUE(testing::wait_for_removal(script));
    EXPECT_TRUE(testing::wait_for_removal(staging));
    // Nothing is left beside the program but the stand-ins' marks.
    EXPECT_EQ(names_in(app),
              (std::vector<std::string>{"lumaret-web", "started-new", "started-old"}));
    ::kill(new_pid, SIGTERM);
}

// The program checked its copy; something changes it before the old program
// has quit. The script must leave the program alone and start it again.
TEST(UpdateInstall, ACopyThatNoLongerMatchesItsCheckIsNeverPutInPlace) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& copy)> spoil;
    };
    const std::vector<Case> cases = {
        {"one byte changed",
         [](const fs::path& copy) {
             const int fd = ::open(copy.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "\x55", 1, 2000), 1);
             ::close(fd);
         }},
        {"cut short", [](const fs::path& copy) { fs::resize_file(copy, fs::file_size(copy) / 2); }},
        {"removed", [](const fs::path& copy) { fs::remove(copy); }},
    };
    const std::string old_build = read_file(LUMARET_STANDIN_OLD);
    std::string new_build = read_file(LUMARET_STANDIN_NEW);
    // So that writing 0x55 there is a change.
    if (new_build[2000] == '\x55') {
        new_build[2000] = '\x56';
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempDir dir;
        const fs::path app = dir / "app";
        const fs::path exe = app / "lumaret-web";
        fs::create_directories(app);
        fs::create_directories(dir / "run");
        fs::copy_file(LUMARET_STANDIN_OLD, exe);
        const pid_t old_pid = start_program(exe);
        ASSERT_TRUE(testing::wait_for_file(app / "started-old"));
        auto staged = stage_update(new_build, sha256_hex(new_build),
                                   StagingPlace{dir / "run", dir / "tmp"}, old_pid);
        ASSERT_TRUE(staged.ok()) << staged.error();
        const fs::path script = script_beside(*staged, old_pid);
        auto started =
            start_update_install(request_for(*staged, exe, old_pid), platform::system_launcher());
        ASSERT_TRUE(started.ok()) << started.error();
        const auto copies = copies_in(app);
        ASSERT_EQ(copies.size(), 1u);
        c.spoil(copies[0]);

        fs::remove(app / "started-old");
        end_program(old_pid);
        // The script gives up and starts the old program again.
        ASSERT_TRUE(testing::wait_for_file(app / "started-old"));
        end_program(pid_in(app / "started-old"));
        EXPECT_TRUE(testing::wait_for_removal(script));
        EXPECT_EQ(read_file(exe), old_build);
        EXPECT_EQ(names_in(app), (std::vector<std::string>{"lumaret-web", "started-old"}));
    }
}

// What a check in another process found wrong; empty when all held.
class Findings {
  public:
    void check(bool holds, const std::string& what) {
        if (!holds) {
            text_ += what + "\n";
        }
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

struct Report {
    std::string skipped;  // why the disk could not be had
    std::string findings;
};

// Runs `body` in a child process with its own mount namespace, where each
// call of the `disk` function it is given mounts a small tmpfs of that many
// KiB at a folder. Without root the child takes a user namespace as well,
// where it may mount.
Report with_small_disks(
    const std::function<void(Findings&, const std::function<bool(const fs::path&, size_t)>& disk)>&
        body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {"pipe failed", ""};
    }
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        auto send = [&](const std::string& text) {
            ssize_t ignored = ::write(fds[1], text.data(), text.size());
            (void)ignored;
            _exit(0);
        };
        auto map = [](const char* file, const std::string& line) {
            const int fd = ::open(file, O_WRONLY);
            bool ok = fd >= 0 &&
                      ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            if (fd >= 0) {
                ::close(fd);
            }
            return ok;
        };
        if (::geteuid() != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                send(std::string("S") + "no user and mount namespace: " + std::strerror(errno));
            }
            if (!map("/proc/self/setgroups", "deny") ||
                !map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
                send("Scould not map the user into its namespace");
            }
        } else if (::unshare(CLONE_NEWNS) != 0) {
            send(std::string("S") + "no mount namespace: " + std::strerror(errno));
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            send(std::string("S") + "mounts cannot be made private: " + std::strerror(errno));
        }
        std::string refused;
        auto disk = [&refused](const fs::path& at, size_t kib) {
            fs::create_directories(at);
            const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
            if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
                refused = std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
                return false;
            }
            return true;
        };
        Findings findings;
        body(findings, disk);
        send(refused.empty() ? "F" + findings.text() : "S" + refused);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (text.empty()) {
        return {"", "the child ended without a report"};
    }
    if (text[0] == 'S') {
        return {text.substr(1), ""};
    }
    return {"", text.substr(1)};
}

size_t kib_for(size_t bytes) {
    return (bytes + 4095) / 4096 * 4;
}

// The program's folder is on a disk with room for the probe but not for the
// new build (the space check sees it, or misjudges it and the copy runs out
// of room), or with room only once an earlier attempt's partial copy is gone.
TEST(UpdateInstall, ANearlyFullDiskKeepsTheOldProgramAndLeavesNoPartialCopy) {
    testing::TempDir dir;
    const std::string old_build = read_file(LUMARET_STANDIN_OLD);
    // The new build with a tail the loader ignores, big enough to matter.
    std::string new_build = read_file(LUMARET_STANDIN_NEW);
    new_build.append(std::max<size_t>(new_build.size(), 512 * 1024), '\0');
    const size_t room = kib_for(old_build.size()) + kib_for(new_build.size()) / 2;
    const std::string partial = new_build.substr(0, new_build.size() * 3 / 4);

    struct Case {
        const char* label;
        size_t disk_kib;
        bool misjudged = false;  // the space check reports plenty
        bool leftover = false;   // an earlier attempt's partial copy is there
        std::string error = {};  // empty: the update goes in
    };
    const std::vector<Case> cases = {
        {"too little room", room, false, false, "too little free space"},
        {"room misjudged", room, true, false, "No space left on device"},
        {"room once the leftover is gone",
         kib_for(old_build.size()) + kib_for(new_build.size()) + kib_for(partial.size()) / 2 + 64,
         false, true},
    };

    Report report = with_small_disks([&](Findings& f, const auto& disk) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const std::string label = std::string(c.label) + ": ";
            const fs::path app = dir / ("disk" + std::to_string(i));
            const fs::path exe = app / "lumaret-web";
            if (!disk(app, c.disk_kib)) {
                return;
            }
            fs::copy_file(LUMARET_STANDIN_OLD, exe);
            const fs::path leftover = app / ".lumaret-web_next_2222";
            if (c.leftover) {
                write_file(leftover, partial);
            }
            const pid_t old_pid = start_program(exe);
            f.check(testing::wait_for_file(app / "started-old"), label + "the old program runs");
            fs::create_directories(dir / ("run" + std::to_string(i)));
            auto staged =
                stage_update(new_build, sha256_hex(new_build),
                             StagingPlace{dir / ("run" + std::to_string(i)), dir.path()}, old_pid);
            if (!staged.ok()) {
                f.check(false, label + "staging failed: " + staged.error());
                end_program(old_pid);
                continue;
            }
            InstallRequest request = request_for(*staged, exe, old_pid);
            if (c.misjudged) {
                request.free_space = [](const fs::path&) { return uint64_t{1} << 40; };
            }
            auto started = start_update_install(request, platform::system_launcher());
            f.check(!fs::exists(leftover), label + "the leftover copy is gone");

            if (!c.error.empty()) {
                f.check(!started.ok() && started.error().find(c.error) != std::string::npos &&
                            started.error().ends_with("Please update manually."),
                        label + "refused with the reason, not: " +
                            (started.ok() ? "started" : started.error()));
                end_program(old_pid);
                f.check(copies_in(app).empty(), label + "no partial copy beside the program");
                f.check(!fs::exists(staged->path) && !fs::exists(staged->path.parent_path()),
                        label + "the staged files are gone");
                f.check(read_file(exe) == old_build, label + "the old program is intact");
                // And it still runs.
                fs::remove(app / "started-old");
                const pid_t again = start_program(exe);
                f.check(testing::wait_for_file(app / "started-old"),
                        label + "the old program starts again");
                end_program(again);
                continue;
            }
            f.check(started.ok(), label + "started, not: " + (started.ok() ? "" : started.error()));
            end_program(old_pid);
            f.check(testing::wait_for_file(app / "started-new"), label + "the new build starts");
            if (fs::exists(app / "started-new")) {
                end_program(pid_in(app / "started-new"));
            }
            f.check(testing::wait_for_removal(script_beside(*staged, old_pid)),
                    label + "the script is gone");
            f.check(read_file(exe) == new_build, label + "the new build is in place");
            f.check(copies_in(app).empty(), label + "no copy is left beside the program");
        }
    });
    if (!report.skipped.empty()) {
        GTEST_SKIP() << "No small disk for this test: " << report.skipped;
    }
    EXPECT_EQ(report.findings, "");
}

}  // namespace
}  // namespace lumaret::updater
