// Installation end to end on Linux: a stand-in program is replaced by a new
// build that download_update staged from the local HTTPS server; the apply
// script waits for the old process, moves the new program in, starts it and
// removes itself.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
    const fs::path staging = staged->parent_path();
    const fs::path script = staging / ("lumaret-web_apply_" + std::to_string(old_pid) + ".sh");

    auto started =
        start_update_install(InstallRequest{*staged, exe, old_pid}, platform::system_launcher());
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(fs::exists(script));

    // While the old program runs nothing is moved and nothing new starts
    // (a few of the script's attempts pass meanwhile).
    EXPECT_FALSE(testing::wait_in_folder(
        app, [&] { return fs::exists(app / "started-new") || read_file(exe) == new_build; },
        2500ms));
    EXPECT_TRUE(fs::exists(*staged));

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
    // The script removes itself, and its emptied folder.
    EXPECT_TRUE(testing::wait_for_removal(script));
    EXPECT_TRUE(testing::wait_for_removal(staging));
    // Nothing is left beside the program but the stand-ins' marks.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(app)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"lumaret-web", "started-new", "started-old"}));
    ::kill(new_pid, SIGTERM);
}

}  // namespace
}  // namespace lumaret::updater
