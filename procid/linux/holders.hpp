#pragma once
// Walks the processes under /proc, for finding the holders of a socket.

#include "procid/linux/process_dir.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>

namespace procid::procfs {

// Called with each process; returning true ends the walk.
using ProcessVisitor = std::function<bool(ProcessDir&& process)>;

// Visits every process in /proc except the pids in `skip`, newest pid first
// (a client that has just connected is more often a young process than an
// old one; the order only changes how soon an admitted holder is found).
// With `onlyOwner` set, processes whose /proc directory has another owner
// are passed over.
void forEachProcess(std::span<const Pid> skip, std::optional<uid_t> onlyOwner, const ProcessVisitor& visit);

}  // namespace procid::procfs
