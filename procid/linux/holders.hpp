#pragma once
// Finds the processes that hold a socket by walking /proc/<pid>/fd.

#include "procid/linux/process_dir.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace procid::procfs {

// A process and one of its descriptors that refers to the socket.
struct Holder {
    Pid pid = 0;
    int descriptor = -1;
};

// The lowest-numbered descriptor of `process` that is `link`.
std::optional<int> findDescriptor(const ProcessDir& process, std::string_view link);

// Called with each holder; returning true ends the walk.
using HolderVisitor = std::function<bool(const ProcessDir& process, int descriptor)>;

// Visits every process that holds `link`, once each: the pids in `first`
// before all others, then the rest of /proc. With `onlyOwner` set, processes
// whose /proc directory has another owner are passed over without reading
// their descriptors. Costs one readlink per descriptor on the system
// (milliseconds to tens of milliseconds): never call it where a stall
// matters.
void forEachHolder(std::string_view link, std::span<const Pid> first, std::optional<uid_t> onlyOwner,
                   const HolderVisitor& visit);

}  // namespace procid::procfs
