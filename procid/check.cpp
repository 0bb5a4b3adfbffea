#include "procid/check.hpp"

#include "procid/provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef __linux__
#include <sys/resource.h>
#endif

namespace procid {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Two threads: one slow walk does not hold up the next client's check.
// Never destroyed: a walk still running at exit is simply abandoned, rather
// than joined (or its waiting coroutine torn down) during static destruction.
asio::thread_pool& lookupPool() {
    static auto* const pool = new asio::thread_pool(2);
    return *pool;
}

std::optional<Endpoint4> endpoint4(const tcp::endpoint& endpoint) {
    asio::ip::address_v4 address;
    if (endpoint.address().is_v4()) {
        address = endpoint.address().to_v4();
    } else {
        const auto v6 = endpoint.address().to_v6();
        if (!v6.is_v4_mapped()) return std::nullopt;
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    }
    return Endpoint4{address.to_bytes(), endpoint.port()};
}

// A full lookup is background work: on a busy machine the event loop should
// get the processor first. On Linux the nice value belongs to the calling
// thread alone, so this touches only the pool's threads.
void lowerWorkerPriority() {
#ifdef __linux__
    static thread_local const bool lowered = ::setpriority(PRIO_PROCESS, 0, 10) == 0;
    (void)lowered;
#endif
}

bool fullCheckNoThrow(ClientOwner& owner) noexcept {
    try {
        return fullCheck(owner);
    } catch (...) {
        return false;  // out of memory or the like: refuse, like any failure
    }
}

bool quickAdmitNoThrow(ClientOwner& owner) noexcept {
    try {
        return quickAdmit(owner);
    } catch (...) {
        return false;
    }
}

// Holds the owner while the lookup runs: the connection's check may be
// destroyed meanwhile, when the connection is torn down.
asio::awaitable<bool> fullCheckOnPool(std::shared_ptr<ClientOwner> owner) {
    lowerWorkerPriority();
    co_return fullCheckNoThrow(*owner);
}

}  // namespace

std::optional<Connection> connectionOf(const tcp::endpoint& remote, const tcp::endpoint& local) {
    const auto client = endpoint4(remote);
    const auto server = endpoint4(local);
    if (!client || !server) return std::nullopt;
    return Connection{*client, *server};
}

ClientCheck::ClientCheck(tcp::endpoint remote, tcp::endpoint local) {
    // A connection that is not IPv4 at both ends has no owner to look up.
    if (const auto connection = connectionOf(remote, local)) owner_ = newClientOwner(*connection);
}

ClientCheck::~ClientCheck() = default;

asio::awaitable<bool> ClientCheck::admits() {
    if (!owner_) co_return false;
    if (quickAdmitNoThrow(*owner_)) co_return true;
    // The awaiting coroutine resumes on its own executor when the pool is
    // done. The work is a named object, not a lambda with captures made
    // inside the co_await expression: with GCC 12 such a temporary's
    // captures were seen destroyed twice.
    asio::awaitable<bool> work = fullCheckOnPool(owner_);
    const auto [error, admitted] =
        co_await asio::co_spawn(lookupPool(), std::move(work), asio::as_tuple(asio::use_awaitable));
    // A refusal comes from a full lookup that saw every owner, and is made
    // again on the next request: the owner may have changed, or a lookup
    // failed for a moment.
    co_return !error && admitted;
}

}  // namespace procid
