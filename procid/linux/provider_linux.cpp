// Linux: the connection's client socket comes from one sock_diag query, its
// holders from /proc/<pid>/fd, each holder's executable from
// /proc/<pid>/exe read through the same open /proc/<pid> directory.
//
// A socket can be held by several processes at once (inherited across
// fork, or passed over a Unix socket). The rule: the connection is admitted
// when ANY process holding the client's socket runs an admitted executable.
// - The verdict does not depend on the order in which /proc lists processes:
//   a walk stops at the first passing holder, and refuses only after it has
//   seen every holder.
// - A holder found earlier that still holds the socket and still passes
//   proves the verdict without a walk, so keep-alive requests stay cheap.
//   It can admit, never refuse: refusals come from a full walk only.
// - Requiring every holder to pass would refuse a genuine client whose child
//   happened to inherit the socket, and would buy no safety: any program of
//   the same user can start a copy of itself under an admitted name.
//
// Without root, /proc/<pid>/fd and exe can be read only for processes of our
// own user, so a socket that another user created has no visible owner and
// is refused at once.

#include "procid/provider.hpp"

#include "procid/linux/descriptor_table.hpp"
#include "procid/linux/holders.hpp"
#include "procid/linux/sock_diag.hpp"
#include "procid/lookups.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace procid {

using procfs::DescriptorTable;
using procfs::ProcessDir;
using sockdiag::SocketIdentity;
using SharedProcess = std::shared_ptr<const ProcessDir>;

struct ClientOwner {
    Connection connection;
    // The client's socket. A live connection's client socket never changes,
    // so it is looked up once.
    std::optional<SocketIdentity> socket;
    std::string link;  // how /proc/<pid>/fd names the socket
    // The holder that passed last, with its /proc directory kept open while
    // the connection lives.
    SharedProcess holder;
    int descriptor = -1;
};

namespace {

// A process and one of its descriptors seen holding the socket.
struct Holder {
    SharedProcess process;
    int descriptor = -1;
};

// Without root, only processes of our own user can be inspected. The
// effective user never changes while the relay runs.
std::optional<uid_t> requiredOwner() {
    static const uid_t self = ::geteuid();
    return self == 0 ? std::nullopt : std::optional<uid_t>(self);
}

// Whether `process` holds the socket at `descriptor` and runs an admitted
// executable: two readlinkat calls through its open /proc/<pid> directory.
//
// The directory keeps a recycled pid out: it stays bound to the process it
// was opened for, and once that process is gone every read through it fails
// rather than reaching a newer process with the same pid. So exe is the
// executable of the very process seen holding the socket, and fd/N need not
// be read again after it. Whatever the process does between the two reads
// (closing the socket, or exec'ing another program) shows on the next
// request.
bool passes(const ProcessDir& process, int descriptor, std::string_view link) {
    return process.holds(descriptor, link) && isAllowedImage(process.executable());
}

// Processes recently found holding an admitted connection, newest first,
// each with its /proc directory open and what was last seen of its
// descriptors. A client that opens a new connection is usually one of them,
// and its new socket usually has a descriptor number just past, or in a
// gap of, what was seen. Only hints: a holder found here is verified with
// passes() like any other.
class KnownClients {
public:
    // A known process seen holding the socket, from what was seen alone.
    std::optional<Holder> find(std::uint32_t inode) {
        for (const auto& known : snapshot()) {
            std::lock_guard lock(known->mutex);
            if (const auto descriptor = known->table.find(inode)) return Holder{known->process, *descriptor};
        }
        return std::nullopt;
    }

    // find, then a few readlinks in each known process for the descriptors
    // it opened since its table was read.
    std::optional<Holder> probe(std::uint32_t inode) {
        if (auto found = find(inode)) return found;
        for (const auto& known : snapshot()) {
            std::lock_guard lock(known->mutex);
            if (const auto descriptor = known->table.probe(*known->process, inode, probeBudget))
                return Holder{known->process, *descriptor};
        }
        return std::nullopt;
    }

    std::vector<SharedProcess> processes() {
        std::vector<SharedProcess> processes;
        for (const auto& known : snapshot()) processes.push_back(known->process);
        return processes;
    }

    // A fresh reading of a known process's descriptors.
    void update(const SharedProcess& process, DescriptorTable table) {
        if (const auto known = entryOf(process)) {
            std::lock_guard lock(known->mutex);
            known->table = std::move(table);
        }
    }

    // The process holds an admitted connection: it goes first, and is added
    // (with `table`, what is known of its descriptors) if it is new.
    void admitted(const SharedProcess& process, DescriptorTable table = {}) {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const auto& known) { return known->process == process; });
        std::shared_ptr<Known> known;
        if (found != entries_.end()) {
            known = *found;
            entries_.erase(found);
        } else {
            // A process found anew replaces a known one with its pid, which
            // can only be a process that has ended.
            std::erase_if(entries_, [&](const auto& other) { return other->process->pid() == process->pid(); });
            known = std::make_shared<Known>(process, std::move(table));
        }
        entries_.push_front(std::move(known));
        if (entries_.size() > capacity) entries_.pop_back();
    }

    // A connection whose client socket `process` held at `descriptor` has
    // ended: the client is likely to close that descriptor and give its
    // number to its next socket.
    void released(const ProcessDir* process, int descriptor, std::uint32_t inode) {
        for (const auto& known : snapshot()) {
            if (known->process.get() != process) continue;
            std::lock_guard lock(known->mutex);
            known->table.forget(descriptor, inode);
        }
    }

private:
    // At most a few dozen microseconds per known process.
    static constexpr int probeBudget = 16;
    static constexpr std::size_t capacity = 8;

    struct Known {
        Known(SharedProcess p, DescriptorTable t) : process(std::move(p)), table(std::move(t)) {}
        const SharedProcess process;
        std::mutex mutex;  // guards table
        DescriptorTable table;
    };

    // The list is locked only to copy it: lookups in one known process never
    // wait for readlinks in another.
    std::vector<std::shared_ptr<Known>> snapshot() {
        std::lock_guard lock(mutex_);
        return {entries_.begin(), entries_.end()};
    }

    std::shared_ptr<Known> entryOf(const SharedProcess& process) {
        std::lock_guard lock(mutex_);
        for (const auto& known : entries_)
            if (known->process == process) return known;
        return nullptr;
    }

    std::mutex mutex_;
    std::deque<std::shared_ptr<Known>> entries_;
};

// Never destroyed: a lookup on a worker thread may still use it while the
// process exits.
KnownClients& knownClients() {
    static auto* const instance = new KnownClients;
    return *instance;
}

// Looks the client's socket up, unless that is done already. A socket that
// another user created is treated as not found.
bool identify(ClientOwner& owner) {
    if (owner.socket) return true;
    auto socket = sockdiag::findClientSocket(owner.connection);
    const auto required = requiredOwner();
    if (!socket || (required && socket->uid != *required)) return false;
    owner.socket = socket;
    owner.link = procfs::socketLink(socket->inode);
    return true;
}

void remember(ClientOwner& owner, const Holder& holder) {
    owner.holder = holder.process;
    owner.descriptor = holder.descriptor;
    knownClients().admitted(holder.process);
}

// The full walk: the known processes first, their tables read anew, then
// every other process in /proc. Stops at the first holder that passes;
// nullopt only after every holder has been seen.
std::optional<Holder> walk(const ClientOwner& owner) {
    const std::uint32_t inode = owner.socket->inode;
    std::vector<Pid> read;
    for (const SharedProcess& process : knownClients().processes()) {
        auto table = DescriptorTable::read(*process);
        // A process that has ended is not passed over below: its pid may
        // belong to another process by now.
        if (!table) continue;
        read.push_back(process->pid());
        const auto descriptor = table->find(inode);
        knownClients().update(process, std::move(*table));
        if (descriptor && passes(*process, *descriptor, owner.link)) return Holder{process, *descriptor};
    }
    std::optional<Holder> found;
    procfs::forEachProcess(read, requiredOwner(), [&](ProcessDir&& process) {
        auto table = DescriptorTable::read(process);
        const auto descriptor = table ? table->find(inode) : std::nullopt;
        if (!descriptor || !passes(process, *descriptor, owner.link)) return false;
        found = Holder{std::make_shared<const ProcessDir>(std::move(process)), *descriptor};
        knownClients().admitted(found->process, std::move(*table));
        return true;
    });
    return found;
}

}  // namespace

void ClientOwnerDeleter::operator()(ClientOwner* owner) const noexcept {
    try {
        if (owner->holder) knownClients().released(owner->holder.get(), owner->descriptor, owner->socket->inode);
    } catch (...) {
        // Only a hint is lost.
    }
    delete owner;
}

ClientOwnerPtr newClientOwner(const Connection& connection) {
    return ClientOwnerPtr(new ClientOwner{connection, std::nullopt, {}, nullptr, -1});
}

bool quickAdmit(ClientOwner& owner) {
    if (!identify(owner)) return false;
    if (owner.holder) return passes(*owner.holder, owner.descriptor, owner.link);
    const auto known = knownClients().find(owner.socket->inode);
    if (!known || !passes(*known->process, known->descriptor, owner.link)) return false;
    remember(owner, *known);
    return true;
}

bool fullCheck(ClientOwner& owner) {
    if (!identify(owner)) return false;
    owner.holder.reset();
    auto found = knownClients().probe(owner.socket->inode);
    if (!found || !passes(*found->process, found->descriptor, owner.link)) found = walk(owner);
    if (!found) return false;
    remember(owner, *found);
    return true;
}

}  // namespace procid
