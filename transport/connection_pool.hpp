#pragma once
// The idle HTTP/1.1 connections to the one upstream, kept for the next
// request. The upstream's owner (transport/upstream.hpp) opens connections,
// decides which come back and how many stay.
//
// A connection comes back the moment its answer is complete, so that a
// keep-alive client's next request finds it, and stays idle for at most the
// idle time. Every connection is checked when it is taken, so that nothing
// an upstream sends between answers (bytes past an answer, its close)
// reaches the client of a later request; one idle for a second is also
// watched, and closed as soon as anything arrives on it.
//
// Runs on the event loop's thread.

#include "transport/settings.hpp"
#include "transport/upstream_stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>

namespace transport {

class ConnectionPool {
public:
    using Socket = UpstreamStream;

    ConnectionPool(boost::asio::any_io_executor executor, const TransportSettings& settings);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // An idle connection that is still sound, else one given back while the
    // rest of the event loop's round runs; none: the caller opens one.
    boost::asio::awaitable<std::optional<Socket>> take();
    // A connection left exactly at an answer's end: to a request waiting for
    // one, else to the idle ones.
    void giveBack(Socket socket);

    std::size_t idleCount() const { return idle_.size(); }
    // When the connection idle longest became idle, and closing it.
    std::optional<std::chrono::steady_clock::time_point> oldestIdleSince() const;
    void dropOldest();
    void dropAll();

private:
    struct Idle;

    void watch(const std::shared_ptr<Idle>& idle);
    void drop(const std::shared_ptr<Idle>& idle);
    void sweepLater();

    boost::asio::any_io_executor executor_;
    std::chrono::seconds idleTime_;
    bool keeps_;                             // whether any connection is kept idle at all
    std::list<std::shared_ptr<Idle>> idle_;  // oldest first
    struct Waiter;
    std::list<Waiter*> waiters_;  // first come, first served
    boost::asio::steady_timer sweep_;
    bool sweeping_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by a late sweep
};

}  // namespace transport
