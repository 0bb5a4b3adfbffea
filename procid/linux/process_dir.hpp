#pragma once
// An open /proc/<pid> directory. Everything read through it belongs to the
// process that had the pid when the directory was opened: once that process
// is gone, reads fail instead of reaching a newer process that reuses the
// pid.

#include "procid/connection.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace procid::procfs {

class ProcessDir {
public:
    // Opens /proc/<pid>; nullopt when there is no such process.
    static std::optional<ProcessDir> open(Pid pid);
    // Opens the entry `name` of an already open /proc directory.
    static std::optional<ProcessDir> openAt(int procFd, const char* name, Pid pid);

    ProcessDir(ProcessDir&& other) noexcept;
    ProcessDir& operator=(ProcessDir&& other) noexcept;
    ProcessDir(const ProcessDir&) = delete;
    ProcessDir& operator=(const ProcessDir&) = delete;
    ~ProcessDir();

    Pid pid() const { return pid_; }
    int fd() const { return fd_; }
    // The user the kernel shows as the directory's owner (the process's
    // effective user while it is dumpable).
    std::optional<uid_t> owner() const;
    // Whether descriptor `descriptor` of the process is the file named `link`
    // (for a socket, "socket:[inode]").
    bool holds(int descriptor, std::string_view link) const;
    // The path of the process's executable; empty when it cannot be read.
    std::string executable() const;

private:
    ProcessDir(int fd, Pid pid) : fd_(fd), pid_(pid) {}

    int fd_ = -1;
    Pid pid_ = 0;
};

// How /proc/<pid>/fd/<n> names a socket.
std::string socketLink(std::uint32_t inode);

}  // namespace procid::procfs
