#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "util/fd.h"

namespace lumaret::platform {
namespace {

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Only async-signal-safe calls from here on: the child of a threaded
// program may find any lock held.
[[noreturn]] void fail_child(int report_fd, int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

[[noreturn]] void run_child(int report_fd, int null_fd, const char* program, char* const* argv) {
    // A session of its own: no terminal, and the desktop's end of this
    // program's session does not take it along.
    if (::setsid() < 0) {
        fail_child(report_fd, errno);
    }
    // Forking again leaves the program to init, so it never waits as a
    // zombie of ours.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
        fail_child(report_fd, errno);
    }
    if (grandchild > 0) {
        _exit(0);
    }
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0 ||
        ::dup2(report_fd, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) {
        fail_child(report_fd, errno);
    }
    ::closefrom(4);
    // Signal state is inherited through exec; the new program starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &dfl, nullptr);
    }
    ::execv(program, argv);
    fail_child(3, errno);
}

// Moves a new descriptor above the standard ones, so the child's dup2 calls
// never overwrite one it still needs.
Result<std::unique_ptr<Fd>> above_standard(int fd) {
    if (fd < 0) {
        return make_error(describe(errno));
    }
    Fd original(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (moved < 0) {
        return make_error(describe(errno));
    }
    return std::make_unique<Fd>(moved);
}

class LinuxLauncher final : public ProcessLauncher {
  public:
    Status start_detached(const std::filesystem::path& program,
                          const std::vector<std::string>& args) override {
        // Everything the child needs is prepared before the fork.
        std::string program_text = program.string();
        std::vector<std::string> strings;
        strings.push_back(program_text);
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);

        auto null_fd = above_standard(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) {
            return std::move(null_fd).release_error();
        }
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            return make_error(describe(errno));
        }
        Fd read_end(pipe_fds[0]);
        auto write_end = above_standard(pipe_fds[1]);
        if (!write_end) {
            return std::move(write_end).release_error();
        }

        const pid_t child = ::fork();
        if (child < 0) {
            return make_error(describe(errno));
        }
        if (child == 0) {
            run_child((*write_end)->get(), (*null_fd)->get(), program_text.c_str(), argv.data());
        }
        (*write_end)->close();
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // The report end closes at the exec, or carries the reason it failed.
        int err = 0;
        ssize_t n;
        do {
            n = ::read(read_end.get(), &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof err)) {
            return make_error(describe(err));
        }
        if (n != 0) {
            return make_error("the program's start could not be confirmed");
        }
        return ok_status();
    }
};

}  // namespace

ProcessLauncher& system_launcher() {
    static LinuxLauncher launcher;
    return launcher;
}

}  // namespace lumaret::platform
