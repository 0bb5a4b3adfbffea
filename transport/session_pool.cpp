#include "transport/session_pool.hpp"

#include "io/no_throw.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace transport {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Taken = boost::system::result<std::shared_ptr<H2Session>, std::string>;

namespace {

// New connections that may end before taking any stream (GOAWAY at once, or
// closed) while one request waits: then it gives up, rather than have the
// relay open connection after connection for it.
constexpr std::uint64_t maxFruitless = 2;

}  // namespace

// A request waiting for room; woken whenever the sessions change.
struct SessionPool::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
};

SessionPool::SessionPool(asio::any_io_executor executor, const TransportSettings& settings, H2Session::Limits limits,
                         Hooks hooks)
    : executor_(std::move(executor)),
      limits_(limits),
      hooks_(std::move(hooks)),
      idleTime_(settings.idleConnectionSeconds),
      waitLimit_(settings.connectTimeout) {}

SessionPool::~SessionPool() {
    *alive_ = false;
    for (auto& entry : sessions_) entry.session->close("the relay is ending");
}

std::size_t SessionPool::idleCount() const {
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const Entry& e) { return e.idle; }));
}

std::optional<std::chrono::steady_clock::time_point> SessionPool::oldestIdleSince() const {
    for (const auto& entry : sessions_)
        if (entry.idle) return entry.idleSince;
    return std::nullopt;
}

void SessionPool::distrustAll() {
    for (auto& entry : sessions_) entry.session->distrust();
}

void SessionPool::closeOldestIdle() {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it->idle) {
            it->session->close("more idle connections than kept");
            sessions_.erase(it);
            return;
        }
}

asio::awaitable<Taken> SessionPool::take() {
    const auto until = std::chrono::steady_clock::now() + waitLimit_;
    const std::uint64_t fruitlessBefore = fruitless_;
    for (;;) {
        if (known_ == Known::http1) co_return std::shared_ptr<H2Session>();
        if (auto session = withRoom()) co_return session;
        if (fruitless_ - fruitlessBefore >= maxFruitless)
            co_return "new HTTP/2 connections ended before taking the request: " + lastFruitless_;
        if (!connecting_ && !settling() && needAnother()) {
            auto connected = co_await connect();
            if (!connected) co_return connected.error();
            continue;
        }
        if (std::chrono::steady_clock::now() >= until)
            co_return "no HTTP/2 stream to be had within " + std::to_string(waitLimit_.count()) + " ms: " + whyFull();
        // The connection awaited failed: so does every request that waited for it.
        const std::uint64_t failures = failedAttempts_;
        co_await wait(until);
        if (failedAttempts_ != failures) co_return lastFailure_;
    }
}

// A connection silent for a while is asked for a PING's answer first: the
// request waits for it (or for the connection's end) as for room.
std::shared_ptr<H2Session> SessionPool::withRoom() {
    for (auto& entry : sessions_)
        if (entry.session->hasRoom() && entry.session->provenAlive()) {
            entry.idle = false;
            return entry.session;
        }
    return nullptr;
}

// A connection whose SETTINGS (how many streams it takes) are still to come.
bool SessionPool::settling() const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const Entry& e) { return e.session->usable() && !e.session->settled(); });
}

// Every usable connection is busy with streams: one with none open and no
// room allows no stream now, and another would likely do the same.
bool SessionPool::needAnother() const {
    return std::none_of(sessions_.begin(), sessions_.end(),
                        [](const Entry& e) { return e.session->usable() && e.session->idle(); });
}

std::string SessionPool::whyFull() const {
    const bool none = std::any_of(sessions_.begin(), sessions_.end(), [](const Entry& e) {
        return e.session->usable() && e.session->settled() && e.session->allowedStreams() == 0;
    });
    return none ? "the upstream allows no streams (SETTINGS_MAX_CONCURRENT_STREAMS 0)"
                : "every connection to the upstream is full";
}

// One new connection, for every request that waits: its protocol decides
// where they go.
asio::awaitable<boost::system::result<void, std::string>> SessionPool::connect() {
    connecting_ = true;
    auto made = co_await hooks_.open();
    connecting_ = false;
    wakeAll();
    if (!made) {
        ++failedAttempts_;
        lastFailure_ = made.error();
        co_return made.error();
    }
    if (made->protocol == Protocol::http1) {
        known_ = Known::http1;
        hooks_.http1(std::move(made->stream));
        co_return boost::system::result<void, std::string>();
    }
    known_ = Known::http2;
    auto session = H2Session::make(std::move(made->stream), limits_, [this, alive = alive_] {
        if (*alive) changed();
    });
    session->start();
    sessions_.push_back({std::move(session), false});
    co_return boost::system::result<void, std::string>();
}

asio::awaitable<void> SessionPool::wait(std::chrono::steady_clock::time_point until) {
    Waiter waiter(executor_);
    waiter.timer.expires_at(until);
    const auto at = waiters_.insert(waiters_.end(), &waiter);
    co_await waiter.timer.async_wait(io::noThrow);
    waiters_.erase(at);
}

void SessionPool::wakeAll() {
    for (Waiter* waiter : waiters_) waiter->timer.cancel();
}

// Called from inside nghttp2's callbacks: the review, which may close a
// session, runs after them.
void SessionPool::changed() {
    if (reviewDue_) return;
    reviewDue_ = true;
    asio::post(executor_, [this, alive = alive_] {
        if (!*alive) return;
        reviewDue_ = false;
        review();
    });
}

void SessionPool::review() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        H2Session& session = *it->session;
        if (!session.usable() && session.idle()) {
            retire(it);
            continue;
        }
        if (session.idle() && !it->idle) {
            // Idle from now: to the end of the idle ones, with its timer.
            it->idle = true;
            it->idleSince = std::chrono::steady_clock::now();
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
    hooks_.idle();
    wakeAll();
}

// A connection that takes no new stream and has none open goes; one that
// never took a stream counts against the requests waiting meanwhile.
void SessionPool::retire(std::list<Entry>::iterator& it) {
    H2Session& session = *it->session;
    if (!session.carried()) {
        ++fruitless_;
        lastFruitless_ = session.unusableBecause();
    }
    session.close("no longer usable");
    it = sessions_.erase(it);
}

}  // namespace transport
