/*
 * Lists /proc once, keeps the entries whose names are pids, then opens them from the highest pid
 * down and hands each open directory to the visitor until it returns true.
 */
#include "procid/linux/holders.hpp"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

namespace procid::procfs {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A directory entry's name as a pid; nullopt for names like "." or "self".
std::optional<Pid> pidName(const char* name) {
    Pid value{};
    const char* end = name + std::strlen(name);
    const auto [stop, error] = std::from_chars(name, end, value);
    // Parsing "12a" gives 12 with stop at the "a", short of end, so the name is refused.
    if (error != std::errc() || stop != end || stop == name) return std::nullopt;
    return value;
}

}  // namespace

void forEachProcess(std::span<const Pid> skip, std::optional<uid_t> onlyOwner, const ProcessVisitor& visit) {
    DirHandle proc(::opendir("/proc"));
    if (!proc) return;
    std::vector<Pid> pids;
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto pid = pidName(entry->d_name);
        if (pid && std::find(skip.begin(), skip.end(), *pid) == skip.end()) pids.push_back(*pid);
    }
    std::sort(pids.begin(), pids.end(), std::greater<>());
    for (const Pid pid : pids) {
        const std::string name = std::to_string(pid);
        auto process = ProcessDir::openAt(::dirfd(proc.get()), name.c_str(), pid);
        // A process that ended since the listing fails to open and is skipped; an unreadable
        // owner() is nullopt, which never equals a set onlyOwner.
        if (!process || (onlyOwner && process->owner() != onlyOwner)) continue;
        if (visit(std::move(*process))) return;
    }
}

}  // namespace procid::procfs
