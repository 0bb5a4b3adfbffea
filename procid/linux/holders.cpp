#include "procid/linux/holders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

namespace procid::procfs {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A directory entry's name as a number; nullopt for names like "." or "self".
template <typename Number>
std::optional<Number> numericName(const char* name) {
    Number value{};
    const char* end = name + std::strlen(name);
    const auto [stop, error] = std::from_chars(name, end, value);
    if (error != std::errc() || stop != end || stop == name)
        return std::nullopt;
    return value;
}

bool isOwnedBy(const ProcessDir& process, std::optional<uid_t> onlyOwner) {
    return !onlyOwner || process.owner() == onlyOwner;
}

}  // namespace

std::optional<int> findDescriptor(const ProcessDir& process, std::string_view link) {
    const int fdDir = ::openat(process.fd(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
        return std::nullopt;
    DirHandle dir(::fdopendir(fdDir));
    if (!dir) {
        ::close(fdDir);
        return std::nullopt;
    }
    std::optional<int> lowest;
    std::array<char, 64> target;
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto descriptor = numericName<int>(entry->d_name);
        if (!descriptor || (lowest && *lowest < *descriptor))
            continue;
        const ssize_t length = ::readlinkat(fdDir, entry->d_name, target.data(), target.size());
        if (length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == link)
            lowest = descriptor;
    }
    return lowest;
}

void forEachHolder(std::string_view link, std::span<const Pid> first, std::optional<uid_t> onlyOwner,
                   const HolderVisitor& visit) {
    auto visitProcess = [&](const ProcessDir& process) {
        if (!isOwnedBy(process, onlyOwner))
            return false;
        const auto descriptor = findDescriptor(process, link);
        return descriptor && visit(process, *descriptor);
    };
    for (const Pid pid : first) {
        const auto process = ProcessDir::open(pid);
        if (process && visitProcess(*process))
            return;
    }
    DirHandle proc(::opendir("/proc"));
    if (!proc)
        return;
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto pid = numericName<Pid>(entry->d_name);
        if (!pid || std::find(first.begin(), first.end(), *pid) != first.end())
            continue;
        const auto process = ProcessDir::openAt(::dirfd(proc.get()), entry->d_name, *pid);
        if (process && visitProcess(*process))
            return;
    }
}

}  // namespace procid::procfs
