#include "transport/session_pool.hpp"

#include "io/no_throw.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace transport {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Taken = boost::system::result<std::shared_ptr<H2Session>, std::string>;

SessionPool::SessionPool(Connector& connector, ConnectionPool& http1, const TransportSettings& settings,
                         H2Session::Limits limits)
    : connector_(connector),
      http1_(http1),
      limits_(limits),
      idleTime_(settings.idleConnectionSeconds),
      maxIdle_(static_cast<std::size_t>(std::min(settings.maxIdleConnections, settings.maxIdlePerHost))),
      waiters_(connector.executor(), std::chrono::steady_clock::time_point::max()) {
    http1_.countAlso([this] { return idleCount(); });
}

SessionPool::~SessionPool() {
    *alive_ = false;
    http1_.countAlso(nullptr);
    for (auto& entry : sessions_) entry.session->close("the relay is ending");
}

std::size_t SessionPool::idleCount() const {
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const Entry& e) { return e.idle; }));
}

asio::awaitable<Taken> SessionPool::take() {
    for (;;) {
        if (known_ == Known::http1) co_return std::shared_ptr<H2Session>();
        for (auto& entry : sessions_)
            if (entry.session->hasRoom()) {
                entry.idle = false;
                co_return entry.session;
            }
        // A connection on its way, or one whose SETTINGS (how many streams it
        // takes) are still to come: wait for it rather than open another.
        const bool settling = std::any_of(sessions_.begin(), sessions_.end(),
                                          [](const Entry& e) { return e.session->usable() && !e.session->settled(); });
        if (connecting_ || settling) {
            const std::uint64_t failures = failedAttempts_;
            co_await waiters_.async_wait(io::noThrow);
            // The connection awaited failed: so does every request that waited for it.
            if (failedAttempts_ != failures) co_return lastFailure_;
            continue;
        }
        connecting_ = true;
        auto made = co_await connector_.connect(true);
        connecting_ = false;
        wakeAll();
        if (!made) {
            ++failedAttempts_;
            lastFailure_ = made.error();
            co_return made.error();
        }
        if (made->protocol == Protocol::http1) {
            known_ = Known::http1;
            http1_.giveBack(std::move(made->stream));
            co_return std::shared_ptr<H2Session>();
        }
        known_ = Known::http2;
        auto session = H2Session::make(std::move(made->stream), limits_, [this, alive = alive_] {
            if (*alive) changed();
        });
        session->start();
        sessions_.push_back({std::move(session), false});
    }
}

// Called from inside nghttp2's callbacks: the review, which may close a
// session, runs after them.
void SessionPool::changed() {
    if (reviewDue_) return;
    reviewDue_ = true;
    asio::post(connector_.executor(), [this, alive = alive_] {
        if (!*alive) return;
        reviewDue_ = false;
        review();
    });
}

void SessionPool::review() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        H2Session& session = *it->session;
        if (!session.usable() && session.idle()) session.close("no longer usable");
        if (!session.usable() && session.idle()) {
            it = sessions_.erase(it);
            continue;
        }
        if (session.idle() && !it->idle) {
            // Idle from now: to the end of the idle ones, with its timer.
            it->idle = true;
            session.idleTimer().expires_after(idleTime_);
            session.idleTimer().async_wait([weak = std::weak_ptr<H2Session>(it->session)](error_code ec) {
                auto s = weak.lock();
                if (!ec && s && s->idle()) s->close("idle too long");
            });
            Entry moved = std::move(*it);
            it = sessions_.erase(it);
            sessions_.push_back(std::move(moved));
            continue;
        }
        if (!session.idle()) it->idle = false;
        ++it;
    }
    // Over the bound (with the HTTP/1.1 pool's idle ones): the oldest go.
    for (auto it = sessions_.begin(); it != sessions_.end() && idleCount() + http1_.idleCount() > maxIdle_;) {
        if (!it->idle) {
            ++it;
            continue;
        }
        it->session->close("more idle connections than kept");
        it = sessions_.erase(it);
    }
    wakeAll();
}

}  // namespace transport
