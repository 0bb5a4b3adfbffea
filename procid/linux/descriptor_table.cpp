/*
 * Records which socket inode stands behind each open descriptor of a process, as read from its fd
 * directory in /proc. read() builds the whole table, find() answers from it without a system call,
 * and probe() looks for descriptors the table lacks and adds those it meets. forget() drops an
 * entry, so that a later probe() may read that number again. The entries stay sorted by
 * descriptor, which probe() depends on.
 */
#include "procid/linux/descriptor_table.hpp"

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

// The socket inode behind descriptor `name` of an open fd directory; 0 when
// it is something else, nullopt when there is no such descriptor.
std::optional<std::uint32_t> inodeAt(int directory, const char* name) {
    // A link longer than the buffer is cut at its size and so never parses
    // as a socket name.
    std::array<char, 64> target;
    const ssize_t length = ::readlinkat(directory, name, target.data(), target.size());
    if (length <= 0) return std::nullopt;
    return socketInode(std::string_view(target.data(), static_cast<std::size_t>(length)));
}

std::optional<std::uint32_t> inodeOf(const ProcessDir& process, int descriptor) {
    std::array<char, 32> name{};
    const auto prefix = std::string_view("fd/");
    std::copy(prefix.begin(), prefix.end(), name.begin());
    *std::to_chars(name.data() + prefix.size(), name.data() + name.size() - 1, descriptor).ptr = '\0';
    return inodeAt(process.fd(), name.data());
}

}  // namespace

// Turns "socket:[12345]" into 12345. The digits must fill the brackets and fit 32 bits, so
// "socket:[]", "socket:[12a]" and "pipe:[7]" all give 0.
std::uint32_t socketInode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (link.size() <= prefix.size() + 1 || !link.starts_with(prefix) || link.back() != ']') return 0;
    std::uint32_t inode = 0;
    const char* first = link.data() + prefix.size();
    const char* last = link.data() + link.size() - 1;
    const auto [stop, error] = std::from_chars(first, last, inode);
    return error == std::errc() && stop == last ? inode : 0;
}

std::optional<DescriptorTable> DescriptorTable::read(const ProcessDir& process) {
    const int fdDir = ::openat(process.fd(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) return std::nullopt;
    // On success the stream owns fdDir and closes it; on failure it is still ours to close.
    DirHandle dir(::fdopendir(fdDir));
    if (!dir) {
        ::close(fdDir);
        return std::nullopt;
    }
    DescriptorTable table;
    while (const dirent* entry = ::readdir(dir.get())) {
        int descriptor = 0;
        const char* end = entry->d_name + std::strlen(entry->d_name);
        const auto [stop, error] = std::from_chars(entry->d_name, end, descriptor);
        if (error != std::errc() || stop != end || stop == entry->d_name) continue;  // "." and ".."
        // A descriptor closed since it was listed is left out. One that is no socket is kept with
        // inode 0, so that probe() knows its number is in use.
        if (const auto inode = inodeAt(fdDir, entry->d_name)) table.entries_.push_back({descriptor, *inode});
    }
    // /proc lists descriptors in ascending order; sorting costs nothing then.
    std::sort(table.entries_.begin(), table.entries_.end(),
              [](const Entry& a, const Entry& b) { return a.descriptor < b.descriptor; });
    return table;
}

std::optional<int> DescriptorTable::find(std::uint32_t inode) const {
    const auto found =
        std::find_if(entries_.begin(), entries_.end(), [inode](const Entry& e) { return e.inode == inode; });
    if (found == entries_.end()) return std::nullopt;
    return found->descriptor;
}

// Walks upward from 0 and reads only numbers missing from the table; known ones are skipped
// without using the budget. With entries 0, 1, 2 and 5 and a budget of 2, it reads 3 and then 4.
// If 3 is free and 4 holds the inode, 4 is inserted before 5 and returned.
std::optional<int> DescriptorTable::probe(const ProcessDir& process, std::uint32_t inode, int budget) {
    int number = 0;
    auto next = entries_.begin();  // the first entry at or above `number`
    while (budget-- > 0) {
        while (next != entries_.end() && next->descriptor == number) {
            ++next;
            ++number;
        }
        const bool pastEnd = next == entries_.end();
        const auto seen = inodeOf(process, number);
        if (!seen) {
            if (pastEnd) return std::nullopt;  // nothing is allocated past the lowest free number
            ++number;
            continue;
        }
        // Inserting may move the entries, so `next` is taken anew from the result, one past the
        // new entry, which keeps the order.
        next = entries_.insert(next, Entry{number, *seen}) + 1;
        if (*seen == inode) return number;
        ++number;
    }
    return std::nullopt;
}

// Both values must match, so an entry that records another inode under the same number stays.
void DescriptorTable::forget(int descriptor, std::uint32_t inode) {
    std::erase_if(entries_, [&](const Entry& e) { return e.descriptor == descriptor && e.inode == inode; });
}

}  // namespace procid::procfs
