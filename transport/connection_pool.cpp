#include "transport/connection_pool.hpp"

#include "io/arrival.hpp"
#include "io/error_text.hpp"
#include "io/no_throw.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>

#include <optional>

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace transport {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;
using Connected = boost::system::result<ConnectionPool::Socket, std::string>;

struct ConnectionPool::Idle {
    Idle(Socket s) : socket(std::move(s)), since(std::chrono::steady_clock::now()) {}
    Socket socket;
    std::chrono::steady_clock::time_point since;
    bool gone = false;  // taken or dropped: a late watch ends quietly
    char peeked = 0;    // what the watch peeks at
};

// A request that found no idle connection, while the rest of the event
// loop's round goes by.
struct ConnectionPool::Waiter {
    std::optional<Socket> socket;  // one given back meanwhile
};

namespace {

// Probes after `seconds` of silence, then every `seconds`, so that a
// connection whose peer vanished is found out even while an answer is
// awaited.
void keepAlive(ConnectionPool::Socket& socket, long seconds) {
    error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef _WIN32
    tcp_keepalive values{1, static_cast<ULONG>(seconds * 1000), static_cast<ULONG>(seconds * 1000)};
    DWORD returned = 0;
    WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
#else
    using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
    using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
    socket.set_option(Idle(static_cast<int>(seconds)), ignored);
    socket.set_option(Interval(static_cast<int>(seconds)), ignored);
#endif
}

// Whether an idle connection may carry a request: nothing arrived on it,
// not even its end. One non-blocking peek; the connection is non-blocking
// from its start.
bool nothingArrived(ConnectionPool::Socket& socket) {
    char byte;
    error_code ec;
    socket.receive(asio::buffer(&byte, 1), ConnectionPool::Socket::message_peek, ec);
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// What a connection attempt shares with its deadline, which may fire after
// the attempt has ended.
struct Attempt {
    explicit Attempt(const asio::any_io_executor& executor) : socket(executor), resolver(executor) {}
    ConnectionPool::Socket socket;
    tcp::resolver resolver;
    bool timedOut = false;
};

// The upstream's address, then a connection to it. An address needs no
// resolver (whose lookups run on a thread of their own).
asio::awaitable<error_code> resolveAndConnect(Attempt& attempt, const std::string& host, std::uint16_t port) {
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (!ec) {
        auto [cec] = co_await attempt.socket.async_connect(tcp::endpoint(address, port), io::noThrow);
        co_return cec;
    }
    auto [rec, endpoints] = co_await attempt.resolver.async_resolve(host, std::to_string(port), io::noThrow);
    if (rec) co_return rec;
    if (attempt.timedOut) co_return asio::error::timed_out;
    auto [cec, endpoint] = co_await asio::async_connect(attempt.socket, endpoints, io::noThrow);
    co_return cec;
}

}  // namespace

ConnectionPool::ConnectionPool(asio::any_io_executor executor, std::string host, std::uint16_t port,
                               const TransportSettings& settings)
    : executor_(std::move(executor)),
      host_(std::move(host)),
      port_(port),
      connectTimeout_(settings.connectTimeout),
      keepAliveSeconds_(settings.keepAliveSeconds),
      idleTime_(settings.idleConnectionSeconds),
      maxIdle_(static_cast<std::size_t>(std::min(settings.maxIdleConnections, settings.maxIdlePerHost))),
      sweep_(executor_) {}

ConnectionPool::~ConnectionPool() {
    *alive_ = false;
    for (auto& idle : idle_) idle->gone = true;
}

asio::awaitable<boost::system::result<ConnectionPool::Taken, std::string>> ConnectionPool::take() {
    while (!idle_.empty()) {
        std::shared_ptr<Idle> idle = std::move(idle_.back());
        idle_.pop_back();
        idle->gone = true;
        error_code ignored;
        idle->socket.cancel(ignored);
        Socket socket = std::move(idle->socket);
        if (nothingArrived(socket)) co_return Taken{std::move(socket), true};
    }
    // Under load, answers that complete in the same round of the event loop
    // as new requests would go back to a full pool, to be closed, while those
    // requests open new connections. A request that finds none idle lets the
    // rest of the round go first, and takes a connection given back meanwhile.
    if (maxIdle_ > 0) {
        Waiter waiter;
        const auto at = waiters_.insert(waiters_.end(), &waiter);
        co_await asio::post(executor_, io::noThrow);
        if (!waiter.socket)
            waiters_.erase(at);
        else if (nothingArrived(*waiter.socket))
            co_return Taken{std::move(*waiter.socket), true};
    }
    auto connected = co_await connect();
    if (!connected) co_return connected.error();
    co_return Taken{std::move(*connected), false};
}

void ConnectionPool::giveBack(Socket socket) {
    if (maxIdle_ == 0 || !socket.is_open()) return;
    if (!waiters_.empty()) {
        waiters_.front()->socket.emplace(std::move(socket));
        waiters_.pop_front();
        return;
    }
    if (idle_.size() >= maxIdle_) drop(idle_.front());
    auto idle = std::make_shared<Idle>(std::move(socket));
    idle_.push_back(idle);
    watch(idle);
    sweepLater();
}

// Anything arriving while idle means bytes past an answer or the upstream's
// end: either way the connection is done.
void ConnectionPool::watch(const std::shared_ptr<Idle>& idle) {
    io::awaitArrival(idle->socket, idle->peeked, [this, idle](error_code ec, std::size_t) {
        if (ec == asio::error::operation_aborted || idle->gone) return;
        drop(idle);
    });
}

void ConnectionPool::drop(const std::shared_ptr<Idle>& idle) {
    idle->gone = true;
    error_code ignored;
    idle->socket.close(ignored);
    idle_.remove(idle);
}

// One timer for the whole pool, due when the oldest idle connection
// expires: arming a timer per request would cost a system call each.
void ConnectionPool::sweepLater() {
    if (sweeping_ || idle_.empty()) return;
    sweeping_ = true;
    sweep_.expires_at(idle_.front()->since + idleTime_);
    sweep_.async_wait([this, alive = alive_](error_code ec) {
        if (!*alive) return;
        sweeping_ = false;
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        while (!idle_.empty() && idle_.front()->since + idleTime_ <= now) drop(idle_.front());
        sweepLater();
    });
}

asio::awaitable<Connected> ConnectionPool::connect() {
    auto attempt = std::make_shared<Attempt>(executor_);
    asio::steady_timer deadline(executor_, connectTimeout_);
    deadline.async_wait([attempt](error_code ec) {
        if (ec) return;
        attempt->timedOut = true;
        attempt->resolver.cancel();
        error_code ignored;
        attempt->socket.close(ignored);
    });
    const error_code ec = co_await resolveAndConnect(*attempt, host_, port_);
    deadline.cancel();
    const std::string where = host_ + " port " + std::to_string(port_);
    if (attempt->timedOut)
        co_return Connected(boost::system::in_place_error, "connecting to " + where + ": timed out after " +
                                                               std::to_string(connectTimeout_.count()) + " ms");
    if (ec) co_return Connected(boost::system::in_place_error, "connecting to " + where + ": " + io::errorText(ec));
    Socket& socket = attempt->socket;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    keepAlive(socket, keepAliveSeconds_);
    socket.non_blocking(true, ignored);
    co_return std::move(socket);
}

}  // namespace transport
