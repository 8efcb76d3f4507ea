#pragma once
// Runs a role of the platform tests in a fresh copy of the test binary, so a
// test can have a second program start, a process without a display, or a
// process with its own environment.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace lumaret::testing {

// Roles (see child_roles.cpp):
//   "instance"   arg = lock folder. Prints "acquired 1|0". A refused instance
//                exits 0 at once unless $LUMARET_TEST_STAY is set; the first
//                prints "activated ui" for each activation (then "user time
//                <n>" on X11) and exits 0 when its standard input closes.
//   "dark"       prints "dark 1|0" from Desktop::system_dark().
//   "language"   prints Desktop::system_language().
//   "show-error" arg = text. Prints "display 1|0", then shows the error with
//                the caption "Lumaret Web".
//   "open"       arg = "uri:<address>" or "folder:<path>". Prints "opened 1|0",
//                then keeps the main loop running until the file named by
//                $LUMARET_TEST_MARKER exists.
//   "portal"     arg = "readone:<n>", "read:<n>" or "hang". Serves the
//                Settings portal's color-scheme on the session bus; prints
//                "ready" once it owns the name; exits when stdin closes.
//   "chooser-portal" arg = "<mode>|<version>|<uri>". Serves the FileChooser
//                portal (version <version>, default 3) on the session bus and
//                prints "ready" once it owns the name, "get version" when
//                asked for it and "call OpenFile <parameters>" for each
//                chooser. Modes: "choose" answers with <uri>, "cancel" with
//                response 1, "fail" with response 2; "hang" answers no call
//                at all and prints "call <interface>.<method>" for each;
//                "none" has no FileChooser interface. Exits when stdin closes.
inline constexpr const char* kChildRoleVar = "LUMARET_PLATFORM_TEST_ROLE";
inline constexpr const char* kChildArgVar = "LUMARET_PLATFORM_TEST_ARG";

class ChildProcess {
  public:
    // `env` changes the inherited environment: a value sets a variable,
    // nullopt removes it.
    ChildProcess(const std::string& role, const std::string& arg,
                 const std::map<std::string, std::optional<std::string>>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The next line of standard output without its newline; nullopt when the
    // child closed its output or nothing came for `patience` (a safeguard
    // against a hung child, not a measurement). A zero patience only takes
    // what has already arrived.
    std::optional<std::string> read_line(
        std::chrono::milliseconds patience = std::chrono::seconds(30));
    void close_stdin();
    // Waits for the exit: the exit code, or 128 + signal number.
    int wait();
    void kill_now();
    // Everything written to standard error so far (complete after wait()).
    const std::string& stderr_text() const { return err_; }

  private:
    bool pump(int timeout_ms);
    // Collects the exit status; false if the child still runs after `patience`.
    bool reap(std::chrono::milliseconds patience);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int errfd_ = -1;
    std::string out_buf_;
    std::string err_;
    std::optional<int> status_;
};

}  // namespace lumaret::testing
