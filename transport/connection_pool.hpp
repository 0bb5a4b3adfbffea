#pragma once
// HTTP/1.1 connections to the one upstream, and the idle ones kept for the
// next request.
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

#include "transport/connector.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace transport {

class ConnectionPool {
public:
    using Socket = UpstreamStream;

    // New connections come from `connector`, which outlives the pool.
    ConnectionPool(Connector& connector, const TransportSettings& settings);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    struct Taken {
        Socket socket;
        bool reused;  // it was idle: the upstream may close it just as it is taken
    };
    // An idle connection when one is still sound, else one given back while
    // the rest of the event loop's round runs, else a new one.
    boost::asio::awaitable<boost::system::result<Taken, std::string>> take();
    // A connection whose exchange is over and left nothing unread: to a
    // request waiting for one, else to the idle ones.
    void giveBack(Socket socket);

    std::size_t idleCount() const { return idle_.size(); }
    // Idle connections kept elsewhere for the same upstream (HTTP/2 ones),
    // which count against the same bound; null for none.
    void countAlso(std::function<std::size_t()> otherIdle) { otherIdle_ = std::move(otherIdle); }
    const Route& route() const { return connector_.route(); }

private:
    struct Idle;

    void watch(const std::shared_ptr<Idle>& idle);
    void drop(const std::shared_ptr<Idle>& idle);
    void sweepLater();

    Connector& connector_;
    std::chrono::seconds idleTime_;
    std::size_t maxIdle_;
    std::function<std::size_t()> otherIdle_;
    std::list<std::shared_ptr<Idle>> idle_;  // oldest first
    struct Waiter;
    std::list<Waiter*> waiters_;  // first come, first served
    boost::asio::steady_timer sweep_;
    bool sweeping_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by a late sweep
};

}  // namespace transport
