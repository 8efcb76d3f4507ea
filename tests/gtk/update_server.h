/*
 * Starts a Python HTTPS server as a child process and gives a test its address, its served folder
 * and its request log. The constructor forks, hands the child two pipes as standard input and
 * output, and blocks until the child prints "ready " and its port; if that fails the port stays 0,
 * so a test checks ok() before anything else. Files that put and remove change lie under the
 * temporary folder the child gets as its root, and requests() reads the log from there. The
 * destructor kills and reaps the child.
 */
#pragma once
// The local HTTPS update server (update_server.py) run for one test, with
// the deployment that trusts its certificate and allows its host.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/deployment.h"
#include "fakes/fakes.h"
#include "updater/fetch.h"

namespace lumaret::testing {

class UpdateServer {
  public:
    UpdateServer() {
        int in[2];
        int out[2];
        // Close-on-exec keeps the parent's pipe ends out of the Python process; dup2 clears the
        // flag on the copies at 0 and 1, so those stay open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        const std::string script = std::string(LUMARET_TEST_SOURCE_DIR) + "/gtk/update_server.py";
        const std::string root = dir_.path().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(),
                    static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit skips the test program's exit handlers. The
            // parent then reads end of file and reports an empty line.
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        std::string line = read_line();
        if (line.rfind("ready ", 0) != 0) {
            ADD_FAILURE() << "the update server did not start: " << line;
            return;
        }
        // The prefix is six characters long, so "ready 8443" gives 8443.
        port_ = std::stoi(line.substr(6));
    }
    ~UpdateServer() {
        if (stdin_ >= 0) {
            ::close(stdin_);
        }
        if (stdout_ >= 0) {
            ::close(stdout_);
        }
        // After a failed pipe or fork pid_ is -1, and kill(-1) would signal every process the user
        // may signal.
        if (pid_ > 0) {
            // Stalled handlers would keep it waiting; nothing of it is needed
            // any more.
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + path; }
    std::filesystem::path ca() const { return dir_ / "ca.pem"; }
    // Holds requests.log.
    const std::filesystem::path& folder() const { return dir_.path(); }
    void put(const std::string& name, std::string_view bytes) const {
        write_file(dir_ / "files" / name, bytes);
    }
    void remove(const std::string& name) const { std::filesystem::remove(dir_ / "files" / name); }
    // Every request so far: its path and user agent.
    std::vector<std::pair<std::string, std::string>> requests() const {
        std::vector<std::pair<std::string, std::string>> out;
        std::ifstream in(dir_ / "requests.log");
        for (std::string line; std::getline(in, line);) {
            auto tab = line.find('\t');
            out.emplace_back(line.substr(0, tab),
                             tab == std::string::npos ? "" : line.substr(tab + 1));
        }
        return out;
    }

    // The test deployment: this server, its CA, its host allowed.
    Deployment deployment() const {
        Deployment d;
        d.update_base_url = base();
        d.extra_ca_bundle = ca();
        return d;
    }
    updater::FetchOptions options() const { return updater::fetch_options(deployment()); }

  private:
    std::string read_line() {
        std::string line;
        while (true) {
            // The 30 seconds run anew for each byte, not for the whole line.
            pollfd p{stdout_, POLLIN, 0};
            // A safeguard against a server that never starts.
            if (::poll(&p, 1, 30000) <= 0) {
                return line;
            }
            char c;
            if (::read(stdout_, &c, 1) != 1 || c == '\n') {
                return line;
            }
            line += c;
        }
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

}  // namespace lumaret::testing
