// Linux answers for the owner lookups: the connection's socket comes from
// one sock_diag query, its holders from /proc/<pid>/fd, the path from
// /proc/<pid>/exe read through the same open /proc/<pid> directory.
//
// A socket can be held by several processes at once (inherited across
// fork, or passed over a Unix socket). The rule: the connection is admitted
// when ANY process holding the client's socket runs an admitted executable.
// - The verdict does not depend on the order in which /proc lists processes:
//   a walk stops at the first passing holder, and refuses only after it has
//   seen every holder.
// - A remembered holder that still holds the socket proves the verdict
//   without a walk, so keep-alive requests stay cheap.
// - Requiring every holder to pass would refuse a genuine client whose child
//   happened to inherit the socket, and would buy no safety: any program of
//   the same user can start a copy of itself under an admitted name.
//
// Without root, /proc/<pid>/fd and exe can be read only for processes of our
// own user, so a socket that another user created has no visible owner and
// is refused at once.

#include "procid/provider.hpp"

#include "procid/linux/holders.hpp"
#include "procid/linux/sock_diag.hpp"

#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace procid {

namespace {

using procfs::Holder;
using procfs::ProcessDir;
using sockdiag::SocketIdentity;

// Holders seen admitted, by connection, and the processes they belong to.
// An entry only says where to look first: it is trusted again only after
// /proc shows that the process still holds that very socket, so it can save
// a walk but never decide a verdict by itself.
class HolderMemory {
public:
    std::optional<Holder> holderOf(const SocketIdentity& socket) {
        std::lock_guard lock(mutex_);
        const auto found = byCookie_.find(socket.cookie);
        if (found == byCookie_.end() || found->second.inode != socket.inode)
            return std::nullopt;
        return found->second.holder;
    }

    // Processes recently seen admitted, newest first: a client that opens a
    // new connection is usually one of them.
    std::vector<Pid> recentPids() {
        std::lock_guard lock(mutex_);
        return {recent_.begin(), recent_.end()};
    }

    void remember(const SocketIdentity& socket, Holder holder) {
        std::lock_guard lock(mutex_);
        if (byCookie_.insert_or_assign(socket.cookie, Entry{socket.inode, holder}).second)
            order_.push_back(socket.cookie);
        if (order_.size() > maxConnections) {
            byCookie_.erase(order_.front());
            order_.pop_front();
        }
        std::erase(recent_, holder.pid);
        recent_.push_front(holder.pid);
        if (recent_.size() > maxRecentPids)
            recent_.pop_back();
    }

    void forget(const SocketIdentity& socket) {
        std::lock_guard lock(mutex_);
        byCookie_.erase(socket.cookie);
    }

private:
    static constexpr std::size_t maxConnections = 4096;
    static constexpr std::size_t maxRecentPids = 8;

    struct Entry {
        std::uint32_t inode;
        Holder holder;
    };

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> byCookie_;
    std::deque<std::uint64_t> order_;  // oldest first
    std::deque<Pid> recent_;
};

// Never destroyed: a lookup on a worker thread may still use it while the
// process exits.
HolderMemory& memory() {
    static auto* const instance = new HolderMemory;
    return *instance;
}

std::optional<uid_t> requiredOwner() {
    const uid_t self = ::geteuid();
    return self == 0 ? std::nullopt : std::optional<uid_t>(self);
}

std::optional<SocketIdentity> visibleClientSocket(const Connection& connection) {
    auto socket = sockdiag::findClientSocket(connection);
    const auto owner = requiredOwner();
    if (socket && owner && socket->uid != *owner)
        return std::nullopt;
    return socket;
}

// A passing holder when there is one, else the first holder seen.
std::optional<Holder> walkForHolder(const SocketIdentity& socket) {
    const std::string link = procfs::socketLink(socket.inode);
    const std::vector<Pid> first = memory().recentPids();
    std::optional<Holder> chosen;
    procfs::forEachHolder(link, first, requiredOwner(), [&](const ProcessDir& process, int descriptor) {
        const bool passes = isAllowedImage(procfs::verifiedExecutable(process, descriptor, link));
        if (passes || !chosen)
            chosen = Holder{process.pid(), descriptor};
        return passes;
    });
    return chosen;
}

std::optional<Holder> rememberedHolder(const SocketIdentity& socket) {
    return memory().holderOf(socket);
}

// What the first lookup of a check found, for the second.
struct CheckState {
    std::optional<SocketIdentity> socket;
    std::optional<Holder> holder;
};

using HolderFinder = std::optional<Holder> (*)(const SocketIdentity&);

Lookups lookupsWith(const std::shared_ptr<CheckState>& state, HolderFinder findHolder) {
    return Lookups{
        [state, findHolder](const Connection& connection) -> std::optional<Pid> {
            state->socket = visibleClientSocket(connection);
            state->holder = state->socket ? findHolder(*state->socket) : std::nullopt;
            if (!state->holder)
                return std::nullopt;
            return state->holder->pid;
        },
        [state](Pid pid) -> std::string {
            if (!state->holder || state->holder->pid != pid)
                return {};
            const auto process = ProcessDir::open(pid);
            if (!process)
                return {};
            return procfs::verifiedExecutable(*process, state->holder->descriptor,
                                              procfs::socketLink(state->socket->inode));
        },
    };
}

}  // namespace

Lookups platformLookups() {
    return lookupsWith(std::make_shared<CheckState>(), walkForHolder);
}

bool quickAdmit(const Connection& connection) {
    const auto state = std::make_shared<CheckState>();
    return admitsConnection(connection, lookupsWith(state, rememberedHolder));
}

bool fullCheck(const Connection& connection) {
    const auto state = std::make_shared<CheckState>();
    const bool admitted = admitsConnection(connection, lookupsWith(state, walkForHolder));
    if (state->socket) {
        if (admitted)
            memory().remember(*state->socket, *state->holder);
        else
            memory().forget(*state->socket);
    }
    return admitted;
}

}  // namespace procid
