#pragma once
// A file descriptor closed on every path, so an early return never leaks one.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace lumaret {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Returns 0 or the errno of close(), which can carry a delayed write error.
    int close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

// Writes every byte, through short writes and interruptions; 0 or the errno.
inline int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// fsync(2) of a folder, so that the names just made or renamed in it
// survive a power cut; 0 or the errno. Some file systems cannot sync a
// folder: callers log it and go on, the files are in place all the same.
inline int flush_folder(const char* folder) {
    Fd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace lumaret
