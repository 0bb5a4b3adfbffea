#pragma once
// Which HTTP a request to a TLS upstream goes over, and the HTTP/2
// connections shared by the requests that go over it.
//
// The first request connects offering h2; requests that come meanwhile wait
// for that connection's protocol instead of opening more. On HTTP/2 the
// requests share connections, as many streams on each as the upstream
// allows. A request that finds none with room waits for one; another
// connection is opened for it (one at a time) only when every usable
// connection is busy with streams of its own. A connection that allows no
// stream at all (SETTINGS_MAX_CONCURRENT_STREAMS 0, an overloaded upstream)
// is full, not a reason to open another: requests wait on it for room. A
// request waits at most the connect limit, and gives up sooner when new
// connections keep ending (GOAWAY, or closed) before taking any stream. On
// HTTP/1.1 every request goes over HTTP/1.1, and the connection that found
// it out is handed over for that.
//
// An idle connection (no stream open) stays for at most the idle time; how
// many stay is the upstream's owner's to bound. A connection whose upstream
// sent GOAWAY takes no new stream and ends with its last one.
//
// Runs on the event loop's thread.

#include "transport/connector.hpp"
#include "transport/h2_session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace transport {

class SessionPool {
public:
    struct Hooks {
        // A new connection, offering HTTP/2.
        std::function<boost::asio::awaitable<boost::system::result<Connection, std::string>>()> open;
        // A new connection on which the upstream chose HTTP/1.1.
        std::function<void(UpstreamStream)> http1;
        // A connection became idle.
        std::function<void()> idle;
    };
    SessionPool(boost::asio::any_io_executor executor, const TransportSettings& settings, H2Session::Limits limits,
                Hooks hooks);
    ~SessionPool();
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // A session with room for one more stream, or null: the request goes
    // over HTTP/1.1.
    boost::asio::awaitable<boost::system::result<std::shared_ptr<H2Session>, std::string>> take();

    std::size_t idleCount() const;
    std::size_t busyCount() const { return sessions_.size() - idleCount(); }
    // When the connection idle longest became idle, and closing it.
    std::optional<std::chrono::steady_clock::time_point> oldestIdleSince() const;
    void closeOldestIdle();
    // What every connection heard before proves nothing now: each is
    // checked with a PING before its next stream.
    void distrustAll();

private:
    struct Entry {
        std::shared_ptr<H2Session> session;
        bool idle = false;
        std::chrono::steady_clock::time_point idleSince = {};
    };
    struct Waiter;

    std::shared_ptr<H2Session> withRoom();
    bool settling() const;
    bool needAnother() const;
    std::string whyFull() const;
    boost::asio::awaitable<boost::system::result<void, std::string>> connect();
    boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point until);
    void changed();
    void review();
    void retire(std::list<Entry>::iterator& it);
    void wakeAll();

    boost::asio::any_io_executor executor_;
    H2Session::Limits limits_;
    Hooks hooks_;
    std::chrono::seconds idleTime_;
    std::chrono::milliseconds waitLimit_;
    enum class Known { nothing, http1, http2 } known_ = Known::nothing;
    std::list<Entry> sessions_;  // idle ones in the order they became idle, oldest first among them
    bool connecting_ = false;
    std::uint64_t failedAttempts_ = 0;
    std::string lastFailure_;
    // Connections that ended before they took any stream, and why the last did.
    std::uint64_t fruitless_ = 0;
    std::string lastFruitless_;
    std::list<Waiter*> waiters_;
    bool reviewDue_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace transport
