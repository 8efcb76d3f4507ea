/*
 * Starts this same executable again with a role in its environment and talks to it over three
 * pipes. pump() does the reading of the child's output, moving it into out_buf_ and err_;
 * read_line() and reap() both drive it, so waiting for a line or for the exit drains the other
 * stream too. status_ stays empty until reap() has collected the child, and the signalling code
 * depends on that. A child that runs until its input ends needs close_stdin() before wait().
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

extern char** environ;

namespace lumaret::testing {

// A failed path lookup, pipe or spawn is not thrown: pid_ stays -1 and started() returns false.
ChildProcess::ChildProcess(const std::string& role, const std::string& arg,
                           const std::map<std::string, std::optional<std::string>>& env) {
    // Role and argument are written last, so they win over same-named entries in `env`. Inherited
    // variables named here are dropped below and come back only with a value: {"DISPLAY", nullopt}
    // starts the child without DISPLAY.
    std::map<std::string, std::optional<std::string>> changes = env;
    changes[kChildRoleVar] = role;
    changes[kChildArgVar] = arg;

    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (changes.count(name) == 0) {
            entries.push_back(entry);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            entries.push_back(name + "=" + *value);
        }
    }
    // These pointers reach into `entries`, which must be complete by now: a later push_back could
    // move the strings.
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // readlink() adds no terminator; the zeroed buffer and the byte held back supply it.
    char exe[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return;
    }
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would never see its input
    // close if it held the write end itself. The dup2 copies on 0, 1 and 2 stay open.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    char* argv[] = {exe, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Without giving up the child's ends here, the parent would never read end of file from out_
    // or errfd_.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    errfd_ = err_pipe[0];
    if (rc == 0) {
        pid_ = pid;
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        close_stdin();
        // A well-behaved child leaves once its input closes.
        if (!reap(std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
        }
        wait();
    }
    for (int fd : {in_, out_, errfd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool ChildProcess::reap(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!status_) {
        int status = 0;
        const pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // Exit code 2 gives 2; death by SIGKILL (9) gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (got < 0 && errno != EINTR) {
            status_ = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Keep the pipes flowing so the child never blocks on a full one.
        if (!pump(50)) {
            usleep(10000);
        }
    }
    // What the child wrote just before leaving. Its own children may hold the
    // pipes open, so this stops at the first quiet moment.
    while (pump(200) && (out_ >= 0 || errfd_ >= 0)) {
    }
    return true;
}

// True means poll() found something, end of file included, so the caller should look again. False
// means a quiet timeout, a poll error or both streams closed.
bool ChildProcess::pump(int timeout_ms) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_ >= 0) {
        fds[count++] = {out_, POLLIN, 0};
    }
    if (errfd_ >= 0) {
        fds[count++] = {errfd_, POLLIN, 0};
    }
    if (count == 0) {
        return false;
    }
    int rc = 0;
    do {
        rc = poll(fds, count, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) {
        return false;
    }
    for (nfds_t i = 0; i < count; ++i) {
        // A hang-up can arrive with data still queued, so it is read like ordinary input until
        // read() returns 0.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
        const bool is_out = fds[i].fd == out_;
        if (got > 0) {
            (is_out ? out_buf_ : err_).append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(fds[i].fd);
            (is_out ? out_ : errfd_) = -1;
        }
    }
    return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto newline = out_buf_.find('\n');
        if (newline != std::string::npos) {
            std::string line = out_buf_.substr(0, newline);
            out_buf_.erase(0, newline + 1);
            return line;
        }
        if (out_ < 0) {
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the timeout is held at 0, because a negative one makes poll() block
        // without limit. The loop gives up only when that last look finds nothing.
        if (!pump(static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0))) &&
            left.count() <= 0) {
            return std::nullopt;
        }
    }
}

void ChildProcess::close_stdin() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

int ChildProcess::wait() {
    if (pid_ <= 0) {
        return -1;
    }
    // A child that never leaves fails the test instead of hanging it.
    if (!reap(std::chrono::seconds(60))) {
        kill(pid_, SIGKILL);
        reap(std::chrono::seconds(60));
    }
    return status_.value_or(-1);
}

// Only sends the signal; wait() collects the result afterwards. The status_ check matters because
// a pid that has been reaped may already belong to another process.
void ChildProcess::kill_now() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
    }
}

}  // namespace lumaret::testing
