#pragma once
// Plain TCP connections to one upstream for the relay's own HTTP/1.1, and
// the idle ones kept for the next request.
//
// A connection is handed out for one exchange at a time and given back the
// moment its answer is complete, so that a keep-alive client's next request
// finds it. At most `maxIdle` stay idle (the oldest goes first), each for at
// most the idle time; connections in use are never counted. An idle
// connection on which anything arrives (bytes past an answer, the
// upstream's close) is closed at once, and checked once more when it is
// taken, so that nothing an upstream sends between answers reaches the
// client of a later request.
//
// Runs on the event loop's thread.

#include "transport/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace transport {

class ConnectionPool {
public:
    using Socket = boost::asio::ip::tcp::socket;

    // `host` is a name or an address (an IPv6 one without brackets).
    ConnectionPool(boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
                   const TransportSettings& settings);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    struct Taken {
        Socket socket;
        bool reused;  // it was idle: the upstream may close it just as it is taken
    };
    // An idle connection when one is still sound, else one given back while
    // the rest of the event loop's round runs, else a new one: name
    // resolution and TCP within the connect limit, keep-alive probes on.
    boost::asio::awaitable<boost::system::result<Taken, std::string>> take();
    // A connection whose exchange is over and left nothing unread: to a
    // request waiting for one, else to the idle ones.
    void giveBack(Socket socket);

    std::size_t idleCount() const { return idle_.size(); }

private:
    struct Idle;

    boost::asio::awaitable<boost::system::result<Socket, std::string>> connect();
    void watch(const std::shared_ptr<Idle>& idle);
    void drop(const std::shared_ptr<Idle>& idle);
    void sweepLater();

    boost::asio::any_io_executor executor_;
    std::string host_;
    std::uint16_t port_;
    std::chrono::milliseconds connectTimeout_;
    long keepAliveSeconds_;
    std::chrono::seconds idleTime_;
    std::size_t maxIdle_;
    std::list<std::shared_ptr<Idle>> idle_;  // oldest first
    struct Waiter;
    std::list<Waiter*> waiters_;  // first come, first served
    boost::asio::steady_timer sweep_;
    bool sweeping_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by a late sweep
};

}  // namespace transport
