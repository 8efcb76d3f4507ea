// A stand-in for the program in the updater's installation test. It marks
// its start with "started-<version>" (holding its process id) beside its
// own executable, then waits to be ended.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

int main() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return 1;
    }
    const auto folder = self.parent_path();
    const std::string name = std::string("started-") + STANDIN_VERSION;
    {
        std::ofstream out(folder / (name + ".tmp"));
        out << getpid() << "\n";
    }
    std::filesystem::rename(folder / (name + ".tmp"), folder / name, ec);
    // Never outlives a test that forgot it.
    alarm(60);
    pause();
    return 0;
}
