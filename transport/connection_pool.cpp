#include "transport/connection_pool.hpp"

#include "io/arrival.hpp"
#include "io/no_throw.hpp"

#include <boost/asio/post.hpp>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <optional>

namespace transport {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

struct ConnectionPool::Idle {
    Idle(Socket s) : socket(std::move(s)), since(std::chrono::steady_clock::now()) {}
    Socket socket;
    std::chrono::steady_clock::time_point since;
    bool gone = false;     // taken or dropped: a late watch ends quietly
    bool watched = false;  // a wait for arrivals is out
    char peeked = 0;       // what the watch peeks at
};

// A request that found no idle connection, while the rest of the event
// loop's round goes by.
struct ConnectionPool::Waiter {
    std::optional<Socket> socket;  // one given back meanwhile
};

namespace {

// An idle connection is watched once it has been idle this long. Under load
// a connection goes back and out again within moments, and a watch started
// and cancelled each time would cost a read and a round of the event loop
// per request; what arrives meanwhile is found when it is taken.
constexpr std::chrono::seconds watchDelay{1};

// Whether an idle connection may carry a request: nothing arrived on it,
// not even its end. One non-blocking peek; the connection is non-blocking
// from its start.
//
// Over TLS the socket alone does not tell: an upstream may send TLS
// messages that carry no data (TLS 1.3 session tickets, a key update) after
// an answer, and what arrived with the end of an answer may already sit in
// the TLS layer's buffers, where the socket no longer shows it. So the TLS
// layer reads (without blocking, at most one byte): such messages are taken
// as TLS takes them, while any byte of data, the upstream's end or a failure
// means the connection is done. A record only partly arrived counts as
// something arrived.
//
// TLS inside TLS (an https upstream through an https proxy) is read through
// the inner TLS, which reads the outer one: each takes its own messages, and
// neither may hold anything afterwards.
bool nothingWaitsIn(SSL* ssl) { return SSL_has_pending(ssl) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0; }

template <class TlsStream>
bool nothingReadThrough(TlsStream& tls) {
    error_code ec;
    char byte;
    tls.read_some(asio::buffer(&byte, 1), ec);
    return (ec == asio::error::would_block || ec == asio::error::try_again) && nothingWaitsIn(tls.native_handle());
}

bool nothingArrived(ConnectionPool::Socket& socket) {
    if (UpstreamStream::TlsInTls* inner = socket.tlsInTls())
        return nothingReadThrough(*inner) && nothingWaitsIn(inner->next_layer().native_handle());
    if (UpstreamStream::Tls* tls = socket.tls()) return nothingReadThrough(*tls);
    error_code ec;
    char byte;
    socket.socket().receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

ConnectionPool::ConnectionPool(asio::any_io_executor executor, const TransportSettings& settings)
    : executor_(std::move(executor)),
      idleTime_(settings.idleConnectionSeconds),
      keeps_(settings.maxIdle > 0),
      sweep_(executor_) {}

ConnectionPool::~ConnectionPool() {
    *alive_ = false;
    for (auto& idle : idle_) idle->gone = true;
}

asio::awaitable<std::optional<ConnectionPool::Socket>> ConnectionPool::take() {
    while (!idle_.empty()) {
        std::shared_ptr<Idle> idle = std::move(idle_.back());
        idle_.pop_back();
        idle->gone = true;
        if (idle->watched) idle->socket.cancel();
        Socket socket = std::move(idle->socket);
        if (nothingArrived(socket)) co_return std::move(socket);
    }
    // Under load, answers that complete in the same round of the event loop
    // as new requests would go back to a full pool, to be closed, while those
    // requests open new connections. A request that finds none idle lets the
    // rest of the round go first, and takes a connection given back meanwhile.
    if (keeps_) {
        Waiter waiter;
        const auto at = waiters_.insert(waiters_.end(), &waiter);
        co_await asio::post(executor_, io::noThrow);
        if (!waiter.socket)
            waiters_.erase(at);
        else if (nothingArrived(*waiter.socket))
            co_return std::move(waiter.socket);
    }
    co_return std::nullopt;
}

void ConnectionPool::giveBack(Socket socket) {
    if (!socket.is_open()) return;
    if (!waiters_.empty()) {
        waiters_.front()->socket.emplace(std::move(socket));
        waiters_.pop_front();
        return;
    }
    idle_.push_back(std::make_shared<Idle>(std::move(socket)));
    sweepLater();
}

// Anything arriving while idle means bytes past an answer or the upstream's
// end: either way the connection is done. Over TLS it may also be a message
// of TLS's own, which leaves the connection as good as it was.
void ConnectionPool::watch(const std::shared_ptr<Idle>& idle) {
    idle->watched = true;
    io::awaitArrival(idle->socket.socket(), idle->peeked, [this, idle](error_code ec, std::size_t waiting) {
        if (ec == asio::error::operation_aborted || idle->gone) return;
        if (!ec && waiting > 0 && idle->socket.secured() && nothingArrived(idle->socket)) return watch(idle);
        drop(idle);
    });
}

std::optional<std::chrono::steady_clock::time_point> ConnectionPool::oldestIdleSince() const {
    if (idle_.empty()) return std::nullopt;
    return idle_.front()->since;
}

void ConnectionPool::dropOldest() {
    if (!idle_.empty()) drop(idle_.front());
}

void ConnectionPool::dropAll() {
    while (!idle_.empty()) drop(idle_.front());
}

void ConnectionPool::drop(const std::shared_ptr<Idle>& idle) {
    idle->gone = true;
    idle->socket.close();
    idle_.remove(idle);
}

// One timer for the whole pool, due when the oldest idle connection
// expires or the oldest one not watched yet is to be: arming a timer per
// request would cost a system call each. The watched ones are the oldest.
void ConnectionPool::sweepLater() {
    if (sweeping_ || idle_.empty()) return;
    sweeping_ = true;
    auto due = idle_.front()->since + idleTime_;
    for (const auto& idle : idle_)
        if (!idle->watched) {
            due = std::min(due, idle->since + watchDelay);
            break;
        }
    sweep_.expires_at(due);
    sweep_.async_wait([this, alive = alive_](error_code ec) {
        if (!*alive) return;
        sweeping_ = false;
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        while (!idle_.empty() && idle_.front()->since + idleTime_ <= now) drop(idle_.front());
        for (const auto& idle : idle_)
            if (!idle->watched && idle->since + watchDelay <= now) watch(idle);
        sweepLater();
    });
}

}  // namespace transport
