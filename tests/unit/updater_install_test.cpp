// Staging folder safety, the hand-over to the apply script, the worker
// threads and the detached launcher.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/log_capture.h"
#include "fakes/update_fakes.h"
#include "fakes/wait_file.h"
#include "platform/process.h"
#include "updater/download.h"
#include "updater/install.h"
#include "updater/staging.h"
#include "updater/workers.h"

namespace lumaret::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Checks how an update is staged, copied beside the program and handed to a shell script, and how
// the worker threads and the process launcher behave on the real system. The tests work on real
// files in temporary folders and compare names, contents, modes and error texts. InstallSetup
// builds a program folder and a staged update whose size and digest are recorded up front, and
// tests then disturb one thing before calling start_update_install. A fake launcher records what
// would be started; the SystemLauncher tests start real processes and read the report a small
// script writes.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is not mistaken for what it points to.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so a
    // result compares directly with a value such as 0700.
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// Both places exist here, so the result shows that the runtime folder is preferred to the
// temporary one.
TEST(StagingFolder, APrivateFolderInTheRuntimeFolder) {
    TempDir dir;
    StagingPlace place{dir / "run", dir / "tmp"};
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "tmp");
    auto folder = make_staging_folder(place);
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, dir / "run" / "lumaret-web-update");
    EXPECT_EQ(mode_of(*folder), 0700u);
    // Reused while it stays private.
    auto again = make_staging_folder(place);
    ASSERT_TRUE(again.ok());
    // The second call meets the folder the first one made, with mode 0700, and takes it again
    // instead of falling back.
    EXPECT_EQ(*again, *folder);
}

// Each case occupies the expected name in the runtime folder with something unsuitable. The call
// must still succeed, by making a new folder under the temporary one, and must leave one log line
// about the refusal.
TEST(StagingFolder, AnythingButAPrivateFolderOfOursIsPassedOver) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& name, const fs::path& elsewhere)> plant;
    };
    const std::vector<Case> cases = {
        {"a folder others may enter",
         [](const fs::path& name, const fs::path&) {
             // The mode is set in a second step because a new folder's mode depends on the umask.
             fs::create_directory(name);
             ::chmod(name.c_str(), 0755);
         }},
        {"a link to another folder",
         [](const fs::path& name, const fs::path& elsewhere) {
             // The link's target is a private folder with mode 0700, so being a link is the sole
             // reason to refuse it. Code that followed the link would accept the place.
             fs::create_directory_symlink(elsewhere, name);
         }},
        {"a file", [](const fs::path& name, const fs::path&) { write_file(name, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        fs::create_directories(dir / "run");
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "elsewhere");
        ::chmod((dir / "elsewhere").c_str(), 0700);
        c.plant(dir / "run" / "lumaret-web-update", dir / "elsewhere");
        testing::LogCapture log;
        auto folder = make_staging_folder(StagingPlace{dir / "run", dir / "tmp"});
        ASSERT_TRUE(folder.ok()) << folder.error();
        EXPECT_EQ(folder->parent_path(), dir / "tmp");
        // The fallback name has a further part after the hyphen, unlike the fixed name in the
        // runtime folder.
        EXPECT_TRUE(folder->filename().string().starts_with("lumaret-web-update-"));
        EXPECT_EQ(mode_of(*folder), 0700u);
        // Nothing may have been written through the planted link.
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        EXPECT_EQ(log.count(log::kUpdater, "is not a private folder"), 1u);
    }
}

TEST(StagingFolder, WithoutARuntimeFolderEachCallMakesAFreshOne) {
    TempDir dir;
    StagingPlace place{std::nullopt, dir.path()};
    auto a = make_staging_folder(place);
    auto b = make_staging_folder(place);
    ASSERT_TRUE(a.ok() && b.ok());
    // The temporary folder has no fixed name to come back to, so two calls give two folders.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(mode_of(*a), 0700u);
    EXPECT_EQ(a->parent_path(), dir.path());
}

TEST(WritePrivateFile, ReplacesWhateverHasTheNameWithoutFollowingIt) {
    TempDir dir;
    write_file(dir / "victim", "precious");
    // The target name is a link to another file: opening it for writing in the ordinary way would
    // overwrite that file.
    fs::create_symlink(dir / "victim", dir / "staged");
    ASSERT_TRUE(write_private_file(dir.path(), "staged", "new bytes", 0700).ok());
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    // The link itself was replaced by a regular file, while the file it pointed to keeps its text.
    EXPECT_FALSE(fs::is_symlink(dir / "staged"));
    EXPECT_EQ(read_file(dir / "staged"), "new bytes");
    EXPECT_EQ(mode_of(dir / "staged"), 0700u);

    // An earlier file of the name is replaced too.
    ASSERT_TRUE(write_private_file(dir.path(), "staged", "again", 0600).ok());
    EXPECT_EQ(read_file(dir / "staged"), "again");

    // The folder is not created on demand; the error is the system's own text.
    auto missing = write_private_file(dir / "nope", "x", "y", 0600);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// The copies of an update beside the program.
std::vector<fs::path> copies_in(const fs::path& folder) {
    // Matches by prefix because the rest of the name is not known to the tests. The order is
    // unspecified, which is harmless where one copy is expected.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(kNextPrefix)) {
            out.push_back(e.path());
        }
    }
    return out;
}

// A program folder with a stand-in executable and a staging folder with a
// staged update.
struct InstallSetup {
    // Members are initialised in the order they are declared, and each path below is built from an
    // earlier one, so this order has to be kept.
    TempDir dir;
    // The space is deliberate: the path must reach the script as one argument.
    fs::path app = dir / "my app";
    fs::path exe = app / "lumaret-web";
    fs::path stage = dir / "stage";
    fs::path staged = stage / "lumaret-web_new_4321";
    // Nine bytes long; the error text about free space counts on that.
    const std::string update = "new build";
    InstallRequest request;

    InstallSetup() {
        fs::create_directories(app);
        fs::create_directories(stage);
        write_file(exe, "old");
        write_file(staged, update);
        // Size and digest are taken now, from the intended bytes. A test that changes the staged
        // file later leaves these as they were, which is how a mismatch arises.
        request.staged = StagedUpdate{staged, update.size(), sha256_hex(update)};
        request.executable = exe;
        request.pid = 4321;
    }
    // The name carries the process id from the request, 4321, so a test can find the script or
    // block its path beforehand.
    fs::path script() const { return stage / "lumaret-web_apply_4321.sh"; }
};

// Ties the text built into the program to the script in the source tree, so changing one without
// the other fails here.
TEST(ApplyScript, IsTheSourceFileByteForByte) {
    EXPECT_EQ(apply_script(),
              read_file(fs::path(LUMARET_SOURCE_DIR) / "src" / "updater" / "apply.sh"));
}

TEST(StartUpdateInstall, ChecksACopyBesideTheProgramAndStartsTheScriptWithItsArguments) {
    InstallSetup s;
    // A probe left over from an earlier attempt is overwritten and removed;
    // so is a copy an earlier attempt left, whatever it holds.
    write_file(s.app / ".lumaret-web_upd_probe.tmp", "stale");
    // Holds the first five bytes of the update, like a copy that was interrupted.
    write_file(s.app / ".lumaret-web_next_8765", "new b");
    testing::FakeLauncher launcher;
    testing::LogCapture log;
    auto started = start_update_install(s.request, launcher);
    ASSERT_TRUE(started.ok()) << started.error();

    const auto copies = copies_in(s.app);
    ASSERT_EQ(copies.size(), 1u);
    const fs::path next = copies[0];
    // The new copy has its own name, so the old one was removed and not written over.
    EXPECT_NE(next.filename(), ".lumaret-web_next_8765");
    EXPECT_EQ(log.count(log::kUpdater, "Removed the leftover update copy"), 1u);
    EXPECT_EQ(read_file(next), s.update);
    // The copy has the mode of an ordinary program, unlike the script, which stays private with
    // 0700.
    EXPECT_EQ(mode_of(next), 0755u);

    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].program, fs::path("/bin/sh"));
    // The path with a space arrives as one argument.
    EXPECT_EQ(launcher.launches[0].args,
              (std::vector<std::string>{s.script().string(), s.staged.string(), s.exe.string(),
                                        "4321", next.string(), std::to_string(s.update.size()),
                                        sha256_hex(s.update)}));
    EXPECT_EQ(read_file(s.script()), std::string(apply_script()));
    EXPECT_EQ(mode_of(s.script()), 0700u);
    // The copy sorts first because a dot comes before letters. The list also shows that the probe
    // file is gone.
    EXPECT_EQ(names_in(s.app), (std::vector<std::string>{next.filename().string(), "lumaret-web"}));
    EXPECT_EQ(read_file(s.exe), "old");
    // The script takes the staged file away once the copy is in place.
    EXPECT_EQ(read_file(s.staged), s.update);
}

// Each row spoils one thing in a fresh setup and names the error it expects. Whatever the stage at
// which the install stops, the cleanup must come out the same, except for the folder one row
// plants itself.
TEST(StartUpdateInstall, ARefusalStartsNothingKeepsTheProgramAndRemovesTheStagedFiles) {
    struct Case {
        const char* label;
        std::function<void(InstallSetup&, testing::FakeLauncher&)> arrange;
        // A function and not a text, because many messages hold the path of a temporary folder
        // that exists only once the row runs.
        std::function<std::string(const InstallSetup&)> error;
        // What stays in the staging folder.
        std::vector<std::string> staging_after = {};
    };
    const std::vector<Case> cases = {
        {"no executable path",
         [](InstallSetup& s, testing::FakeLauncher&) { s.request.executable.reset(); },
         [](const InstallSetup&) {
             return "Could not resolve current exe path: /proc/self/exe cannot be read";
         }},
        {"a removed executable",
         [](InstallSetup& s, testing::FakeLauncher&) {
             // Linux adds this suffix to the target of /proc/self/exe when the running file has
             // been unlinked.
             s.request.executable = s.app / "lumaret-web (deleted)";
         },
         [](const InstallSetup& s) {
             return "Could not resolve current exe path: the running executable " +
                    (s.app / "lumaret-web (deleted)").string() + " was removed";
         }},
        {"no folder",
         [](InstallSetup& s, testing::FakeLauncher&) { s.request.executable = "lumaret-web"; },
         [](const InstallSetup&) { return "Invalid executable directory"; }},
        {"a missing program folder",
         [](InstallSetup& s, testing::FakeLauncher&) {
             s.request.executable = s.dir / "gone" / "lumaret-web";
         },
         [](const InstallSetup& s) {
             return "Application folder " + (s.dir / "gone").string() +
                    " is not writable (No such file or directory). Please update manually.";
         }},
        {"too little room beside the program",
         [](InstallSetup& s, testing::FakeLauncher&) {
             s.request.free_space = [&s](const fs::path& folder) -> std::optional<uint64_t> {
                 EXPECT_EQ(folder, s.app);
                 // One byte short: 9 needed, 8 free, as the message says. The smallest shortfall
                 // shows where the limit lies.
                 return s.update.size() - 1;
             };
         },
         [](const InstallSetup& s) {
             return "Application folder " + s.app.string() +
                    " has too little free space for the update (9 bytes needed, 8 free). Please "
                    "update manually.";
         }},
        {"the staged file changed after it was checked",
         [](InstallSetup& s, testing::FakeLauncher&) { write_file(s.staged, "new bui1d"); },
         [](const InstallSetup& s) {
             // The changed text has the digit 1 in place of a letter and is still nine bytes long,
             // so the size agrees and the digest has to catch it.
             return "The copy of the update in " + s.app.string() +
                    " does not match the downloaded update. Please update manually.";
         }},
        {"the staged file was cut short",
         [](InstallSetup& s, testing::FakeLauncher&) { write_file(s.staged, "new"); },
         [](const InstallSetup& s) {
             // Here three bytes stand where nine were recorded; the user sees the same message as
             // for a changed digest.
             return "The copy of the update in " + s.app.string() +
                    " does not match the downloaded update. Please update manually.";
         }},
        {"no staged file", [](InstallSetup& s, testing::FakeLauncher&) { fs::remove(s.staged); },
         [](const InstallSetup& s) {
             // A missing staged file shows up as a failed copy, with the system's reason in
             // brackets.
             return "Could not copy the update into " + s.app.string() +
                    " (No such file or directory). Please update manually.";
         }},
        {"the script cannot be written",
         [](InstallSetup& s, testing::FakeLauncher&) { fs::create_directory(s.script()); },
         [](const InstallSetup&) {
             // A folder planted at the script's path cannot be replaced by a file. It stays behind
             // afterwards, which is why this row lists it as left in the staging folder.
             return "Could not create updater helper script: Is a directory";
         },
         {"lumaret-web_apply_4321.sh"}},
        {"the launcher fails",
         [](InstallSetup&, testing::FakeLauncher& l) { l.fail_with = "No such file or directory"; },
         [](const InstallSetup&) {
             // The latest possible failure: copy and script are written by then, so this row asks
             // the most of the cleanup.
             return "Could not launch updater script: No such file or directory";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        InstallSetup s;
        testing::FakeLauncher launcher;
        c.arrange(s, launcher);
        // Worked out after the row's change and before the call, from the paths of this very
        // setup.
        const std::string expected = c.error(s);
        auto started = start_update_install(s.request, launcher);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), expected);
        EXPECT_TRUE(launcher.launches.empty());
        // Neither the staged update nor a script nor a copy stays behind,
        // and the program is as it was.
        EXPECT_EQ(names_in(s.stage), c.staging_after);
        EXPECT_EQ(names_in(s.app), std::vector<std::string>{"lumaret-web"});
        EXPECT_EQ(read_file(s.exe), "old");
    }
}

struct Attempt {
    // Empty when the installation started.
    std::string error;
    size_t launches = 0;
};

// Runs the installation as user and group "nobody" in a child process, so a
// folder closed to that user is closed even when the tests run as root.
Attempt install_as_nobody(const InstallRequest& request) {
    // The pipe brings the result back, since the child's memory, its fake launcher included, is a
    // separate copy after the fork.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        // The groups go first and the user last: once the user id is given up, the process may no
        // longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            // Has no newline, so the parent reports this text as the error with 0 launches, and
            // the test fails with a readable reason.
            out = "could not become nobody";
        } else {
            testing::FakeLauncher launcher;
            auto started = start_update_install(request, launcher);
            // The form is error, newline, number of launches: a successful start gives an empty
            // first line and then 1.
            out = (started.ok() ? std::string() : started.error()) + "\n" +
                  std::to_string(launcher.launches.size());
        }
        ssize_t ignored = ::write(fds[1], out.data(), out.size());
        (void)ignored;
        // _exit skips destructors and exit handlers, so the child neither deletes the parent's
        // temporary folder nor runs the test program's own shutdown.
        _exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    // Reads until the end of the stream, so a message longer than the buffer arrives whole. That
    // end comes only when no writer is left, which is why the parent closes its own writing end
    // first.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Collects the child after the pipe is drained, so none is left as a zombie and the child
    // cannot be stuck on a full pipe.
    int status = 0;
    ::waitpid(child, &status, 0);
    Attempt a;
    // Splits at the first newline; without one, the whole text is the error and launches keeps its
    // 0.
    auto newline = text.find('\n');
    a.error = text.substr(0, newline);
    if (newline != std::string::npos) {
        a.launches = std::stoul(text.substr(newline + 1));
    }
    return a;
}

TEST(StartUpdateInstall, AFolderThatCannotBeWrittenGivesTheMessageAndWritesNoScript) {
    InstallSetup s;
    Attempt attempt;
    // File modes do not stop root, so as root the same situation has to be set up for another
    // user. Both branches must end in the same message.
    if (::geteuid() == 0) {
        // Root writes anywhere; "nobody" may enter everything here, write the
        // staging folder, but not the program's folder.
        ::chmod(s.dir.path().c_str(), 0755);
        ::chmod(s.app.c_str(), 0755);
        ::chmod(s.stage.c_str(), 0777);
        // The staging folder was opened to all just above because the child must be able to delete
        // the staged file from it.
        attempt = install_as_nobody(s.request);
    } else {
        ::chmod(s.app.c_str(), 0555);
        testing::FakeLauncher launcher;
        auto started = start_update_install(s.request, launcher);
        attempt.error = started.ok() ? "" : started.error();
        attempt.launches = launcher.launches.size();
    }
    // Permission denied comes from trying to write in the program's folder, which happens before
    // any script is made.
    EXPECT_EQ(attempt.error, "Application folder " + s.app.string() +
                                 " is not writable (Permission denied). Please update manually.");
    EXPECT_EQ(attempt.launches, 0u);
    EXPECT_TRUE(names_in(s.stage).empty());
    EXPECT_EQ(names_in(s.app), std::vector<std::string>{"lumaret-web"});
}

TEST(ThreadWorkers, StopRaisesTheFlagAndWaitsForEveryTask) {
    std::atomic<int> finished{0};
    {
        ThreadWorkers workers;
        for (int i = 0; i < 3; ++i) {
            workers.start([&finished](const std::atomic<bool>& cancelled) {
                // Blocks while the flag is false, so no task can end before stop() raises it.
                cancelled.wait(false);
                finished.fetch_add(1);
            });
        }
        workers.stop();
        // Can be read without waiting: stop() returns after all three tasks have ended. A task
        // accepted afterwards would make this 13.
        EXPECT_EQ(finished.load(), 3);
        // Nothing new starts once stopped.
        workers.start([&finished](const std::atomic<bool>&) { finished.fetch_add(10); });
    }
    EXPECT_EQ(finished.load(), 3);
}

TEST(ThreadWorkers, TheDestructorStopsToo) {
    // Declared outside the block, so it outlives the thread that writes to it.
    std::atomic<bool> saw_cancel{false};
    {
        ThreadWorkers workers;
        workers.start([&saw_cancel](const std::atomic<bool>& cancelled) {
            cancelled.wait(false);
            saw_cancel.store(true);
        });
    }
    // No stop() was called, so leaving the block must have raised the flag and waited for the
    // task; otherwise this could still be false.
    EXPECT_TRUE(saw_cancel.load());
}

// What a program started by the launcher finds: its arguments, its process
// facts and its open descriptors, written by a small script.
constexpr const char* kReportScript = R"(#!/bin/sh
out=$1
stdout=$(readlink /proc/$$/fd/1)
ls -l /proc/$$/fd > "$out.fds"
{
    echo "stdout:$stdout"
    echo "count:$#"
    for a in "$@"; do echo "arg:$a"; done
    set -- $(cat /proc/$$/stat)
    echo "ppid:$4"
    echo "session:$6"
    echo "tty:$7"
} > "$out.tmp"
mv "$out.tmp" "$out"
)";

TEST(SystemLauncher, StartsDetachedWithAnArgumentVectorAndNoDescriptorsOfOurs) {
    TempDir dir;
    // The space checks that the script's path is passed whole.
    const fs::path script = dir / "report script.sh";
    write_file(script, kReportScript);
    // Opened without close-on-exec: the launcher must still keep it from
    // the new program.
    const fs::path secret = dir / "held-open";
    write_file(secret, "x");
    const int held = ::open(secret.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);

    const fs::path out = dir / "report";
    // Four arguments that a shell command line would damage: a path, two words in one, a command
    // substitution and an empty string. If a shell evaluated the third, the file named in it would
    // appear.
    const std::vector<std::string> args = {out.string(), "two words",
                                           "$(touch " + (dir / "pwned").string() + ")", ""};
    // The shell takes the script's path as its first argument, so the script itself sees the four
    // that follow.
    std::vector<std::string> argv = {script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = platform::system_launcher().start_detached("/bin/sh", argv);
    ::close(held);
    ASSERT_TRUE(started.ok()) << started.error();
    // The script writes its report under another name and renames it at the end, so once this file
    // exists it is complete, and so is the descriptor listing written before it.
    ASSERT_TRUE(testing::wait_for_file(out));

    // Holds a list per label because "arg" occurs once for each argument, in order.
    std::map<std::string, std::vector<std::string>> facts;
    std::istringstream lines(read_file(out));
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first colon, so later colons stay in the value, and the line for the empty
        // argument gives an empty string.
        auto colon = line.find(':');
        facts[line.substr(0, colon)].push_back(line.substr(colon + 1));
    }
    EXPECT_EQ(facts["count"], std::vector<std::string>{"4"});
    EXPECT_EQ(facts["arg"], args);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    // Not our child, not in our session, no terminal.
    EXPECT_NE(facts["ppid"].at(0), std::to_string(::getpid()));
    // The script takes this from the sixth field of /proc/<pid>/stat; the parent is the fourth and
    // the terminal the seventh.
    EXPECT_NE(facts["session"].at(0), std::to_string(::getsid(0)));
    EXPECT_EQ(facts["tty"].at(0), "0");

    // Standard handles on /dev/null; besides them only what the shell
    // opened itself (its script, the listing it was writing).
    EXPECT_EQ(facts["stdout"], std::vector<std::string>{"/dev/null"});
    const std::string fds = read_file(dir / "report.fds");
    // Descriptor 1 is missing from this list because the line above already checked it through the
    // stdout fact.
    for (const char* fd : {" 0 -> /dev/null", " 2 -> /dev/null"}) {
        EXPECT_NE(fds.find(fd), std::string::npos) << fds;
    }
    std::istringstream listing(fds);
    for (std::string line; std::getline(listing, line);) {
        auto arrow = line.find(" -> ");
        // The first line of the listing is a total and has no arrow.
        if (arrow == std::string::npos) {
            continue;
        }
        std::string target = line.substr(arrow + 4);
        // A leaked descriptor would appear here with the path of the file held open above, and
        // match none of the three.
        EXPECT_TRUE(target == "/dev/null" || target == script.string() ||
                    target == (dir / "report.fds").string())
            << line;
    }
}

TEST(SystemLauncher, AProgramThatCannotStartIsAnError) {
    TempDir dir;
    // Written without execute permission. Root is refused as well, since running a file needs at
    // least one execute bit.
    write_file(dir / "not-executable", "#!/bin/sh\n");
    struct Case {
        fs::path program;
        const char* error;
    };
    for (const Case& c : {Case{dir / "missing", "No such file or directory"},
                          Case{dir / "not-executable", "Permission denied"}}) {
        // Both failures must come back from this call itself, with the system's text, although the
        // program would have run detached.
        auto started = platform::system_launcher().start_detached(c.program, {});
        ASSERT_FALSE(started.ok()) << c.program;
        EXPECT_EQ(started.error(), c.error);
    }
}

}  // namespace
}  // namespace lumaret::updater
