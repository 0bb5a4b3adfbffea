#pragma once
// What was seen of one process's descriptor table: the socket behind each
// descriptor number. Reading a whole table costs one readlink per descriptor
// (milliseconds for thousands); the table lets later lookups in the same
// process find a socket with a few readlinks instead. It is only a hint:
// descriptors are closed and their numbers reused, so whatever it names is
// checked again through /proc before it counts.

#include "procid/linux/process_dir.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace procid::procfs {

class DescriptorTable {
public:
    // Every descriptor of the process; nullopt when its descriptors cannot be
    // listed (the process is gone, or belongs to another user).
    static std::optional<DescriptorTable> read(const ProcessDir& process);

    // The lowest descriptor that held the socket when it was seen.
    std::optional<int> find(std::uint32_t inode) const;

    // Looks for the socket among descriptors opened since the table was
    // read, with at most `budget` readlinks. Linux gives a new descriptor
    // the lowest free number, so the numbers tried are the gaps of the table,
    // lowest first, then those past its end until one is free. What the
    // readlinks show is added to the table.
    std::optional<int> probe(const ProcessDir& process, std::uint32_t inode, int budget);

    // Drops a descriptor that is likely to be closed (its connection ended),
    // so that its number is tried first by the next probe.
    void forget(int descriptor, std::uint32_t inode);

private:
    struct Entry {
        int descriptor;
        std::uint32_t inode;  // 0: not a socket
    };
    std::vector<Entry> entries_;  // by descriptor number
};

// The inode of the socket in a /proc/<pid>/fd link text ("socket:[123]"),
// 0 for anything else.
std::uint32_t socketInode(std::string_view link);

}  // namespace procid::procfs
