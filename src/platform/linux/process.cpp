#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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

namespace {

// The parent of a process, from /proc/<pid>/stat; 0 when it is gone.
pid_t parent_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name is in parentheses and may hold anything.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) {
        return 0;
    }
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') {
        return 0;  // it holds nothing any more
    }
    return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

bool holds_file_below(const std::string& pid, const std::string& prefix) {
    const std::string fds = "/proc/" + pid + "/fd";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(it->path(), link_ec).native();
        if (!link_ec && target.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool descendants_hold_files_below(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
    if (ec) {
        resolved = folder;
    }
    const std::string prefix = (resolved / "").native();
    std::map<pid_t, std::vector<std::string>> children;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (const pid_t parent = parent_of(name); parent != 0) {
            children[parent].push_back(name);
        }
    }
    std::vector<std::string> todo = children[::getpid()];
    while (!todo.empty()) {
        const std::string pid = std::move(todo.back());
        todo.pop_back();
        if (holds_file_below(pid, prefix)) {
            return true;
        }
        const auto below = children.find(static_cast<pid_t>(std::stol(pid)));
        if (below != children.end()) {
            todo.insert(todo.end(), below->second.begin(), below->second.end());
        }
    }
    return false;
}

}  // namespace lumaret::platform
