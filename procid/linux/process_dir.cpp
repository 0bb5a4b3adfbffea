/*
 * Owns one descriptor for a /proc/<pid> directory and reads the process's user, descriptors and
 * executable relative to it. Both ways of opening yield an object only when the kernel gave a
 * descriptor. Moves pass the descriptor on and leave -1 behind, so it is closed once, by its last
 * holder.
 */
#include "procid/linux/process_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace procid::procfs {

std::optional<ProcessDir> ProcessDir::open(Pid pid) {
    const std::string path = "/proc/" + std::to_string(pid);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return ProcessDir(fd, pid);
}

std::optional<ProcessDir> ProcessDir::openAt(int procFd, const char* name, Pid pid) {
    const int fd = ::openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return ProcessDir(fd, pid);
}

ProcessDir::ProcessDir(ProcessDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

ProcessDir& ProcessDir::operator=(ProcessDir&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pid_ = other.pid_;
    }
    return *this;
}

ProcessDir::~ProcessDir() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<uid_t> ProcessDir::owner() const {
    struct stat status;
    if (::fstat(fd_, &status) != 0) return std::nullopt;
    return status.st_uid;
}

bool ProcessDir::holds(int descriptor, std::string_view link) const {
    std::array<char, 32> name;
    const auto prefix = std::string_view("fd/");
    std::copy(prefix.begin(), prefix.end(), name.begin());
    // An int takes at most 11 characters, so "fd/", the number and the terminator fit in 32 bytes;
    // descriptor 7 gives "fd/7".
    const auto end = std::to_chars(name.data() + prefix.size(), name.data() + name.size() - 1, descriptor).ptr;
    *end = '\0';
    // A link longer than the buffer is cut at its size and so never equals
    // the short socket name.
    std::array<char, 64> target;
    const ssize_t length = ::readlinkat(fd_, name.data(), target.data(), target.size());
    return length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == link;
}

std::string ProcessDir::executable() const {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(fd_, "exe", path.data(), path.size());
        if (length <= 0) return {};
        // readlinkat gives no sign of a cut, so a length equal to the buffer counts as one. The
        // room grows 256, 1024, 4096, 16384, 65536; a path that fills the last gives an empty
        // result.
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        if (path.size() >= 65536) return {};
        path.resize(path.size() * 4);  // cut short: try again with more room
    }
}

std::string socketLink(std::uint32_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

}  // namespace procid::procfs
