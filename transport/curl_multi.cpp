#include "transport/curl_multi.hpp"

#include <boost/asio/post.hpp>

#ifdef _WIN32
#include <boost/asio/ip/tcp.hpp>
#include <winsock2.h>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace transport {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

#ifdef _WIN32
// A SOCKET can join the I/O completion port only once, so a watch lives as
// long as the socket itself (see onCloseSocket).
using Descriptor = asio::ip::tcp::socket;

error_code assignDescriptor(Descriptor& d, curl_socket_t s) {
    sockaddr_storage address{};
    int length = sizeof address;
    error_code ec;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return error_code(::WSAGetLastError(), boost::system::system_category());
    d.assign(address.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), s, ec);
    return ec;
}

void releaseDescriptor(Descriptor& d) {
    error_code ignored;
    d.release(ignored);
}

void closeNative(curl_socket_t s) { ::closesocket(s); }

constexpr int shutBoth = SD_BOTH;

asio::socket_base::wait_type waitType(bool forRead) {
    return forRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
}

// Bytes, an end or an error wait on the (non-blocking) socket.
bool inputWaiting(curl_socket_t s) {
    char byte;
    return ::recv(s, &byte, 1, MSG_PEEK) != SOCKET_ERROR || ::WSAGetLastError() != WSAEWOULDBLOCK;
}
#else
using Descriptor = asio::posix::stream_descriptor;

error_code assignDescriptor(Descriptor& d, curl_socket_t s) {
    error_code ec;
    d.assign(s, ec);
    return ec;
}

// Stops watching without closing: the socket stays curl's.
void releaseDescriptor(Descriptor& d) { d.release(); }

void closeNative(curl_socket_t s) { ::close(s); }

constexpr int shutBoth = SHUT_RDWR;

asio::posix::descriptor_base::wait_type waitType(bool forRead) {
    return forRead ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
}

// Bytes, an end or an error wait on the (non-blocking) socket.
bool inputWaiting(curl_socket_t s) {
    char byte;
    return ::recv(s, &byte, 1, MSG_PEEK) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}
#endif

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct CurlMulti::Watch {
    explicit Watch(const asio::any_io_executor& ex, curl_socket_t s) : descriptor(ex), socket(s) {}
    Descriptor descriptor;
    curl_socket_t socket;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool armed[2] = {false, false};     // [0] read, [1] write
    unsigned ticket[2] = {0, 0};        // a wait is current only while its ticket matches
    bool idleWait = false;              // a wait for input while no transfer uses it
};

CurlMulti::CurlMulti(asio::any_io_executor executor, std::size_t maxIdle)
    : executor_(std::move(executor)), timer_(executor_), maxIdle_(maxIdle) {
    initCurlOnce();
    multi_.reset(curl_multi_init());
    CURLM* m = multi_.get();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    // No bound on simultaneous connections, in all or per host.
    curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // Curl's bound on its connection cache counts connections in use too, so
    // busy connections would force finished ones closed: the cache is left
    // unbounded and the idle pool is bounded here (poolFinished).
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 0L);
}

CurlMulti::~CurlMulti() {
    alive_.reset();
    timer_.cancel();
    running_.clear();
    // Cleaning up closes the pooled connections, through onCloseSocket.
    multi_.reset();
    for (auto& [socket, watch] : watches_) {
        watch->ticket[0]++;
        watch->ticket[1]++;
        releaseDescriptor(watch->descriptor);
    }
    watches_.clear();
}

void CurlMulti::adopt(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

CURLMcode CurlMulti::add(CURL* easy, DoneHandler done, bool pooled) {
    CURLMcode rc = curl_multi_add_handle(multi_.get(), easy);
    if (rc != CURLM_OK) return rc;
    running_[easy] = Running{std::move(done), pooled, {}};
    // Started here rather than from the timer curl set: one turn of the
    // event loop less per request. `done` may run before this returns.
    act(CURL_SOCKET_TIMEOUT, 0);
    return CURLM_OK;
}

void CurlMulti::remove(CURL* easy) {
    auto it = running_.find(easy);
    if (it != running_.end()) {
        release(it->second);
        running_.erase(it);
    }
    curl_multi_remove_handle(multi_.get(), easy);
}

// --- the idle pool ---
//
// Curl keeps a finished HTTP/1 connection for reuse and checks it again only
// for a closed end, not for bytes that arrived while it was idle: an upstream
// that sent more than its answer (a body after a HEAD answer, more than its
// Content-Length) would have those bytes read as the next request's answer,
// to another client. And its cache bound counts connections in use. So the
// pool is kept here: which connection each transfer uses is learnt from its
// pre-request hook (by the connection's local end, the only name curl gives
// it there); a connection that no transfer uses is idle. An idle connection
// beyond the bound, or one on which input arrives, is shut down, which curl
// then finds dead and closes instead of reusing it. (A request that still
// picks such a connection fails to send and is retried by curl on a new
// one.) Idle HTTP/2 connections count against the same bound, but input on
// them is no fault: curl reads their frames when it next uses them.
//
// Input is watched with a wait armed when the transfer finishes, in the same
// turn of the event loop as curl's last read: whatever arrives afterwards
// wakes the wait. Curl picks a connection for a new request only in a later
// turn (its timer is a posted call), after such a wake-up queued before it.
// A wait left from an earlier idle spell also wakes for the answer to the
// request that reused the connection, so a wake-up retires the connection
// only when input is still there to read.

void CurlMulti::connectionTaken(CURL* easy, std::string_view localIp, int localPort) {
    auto it = running_.find(easy);
    if (it == running_.end()) return;
    release(it->second);  // a retry moves to another connection
    std::string connection = std::string(localIp) + " " + std::to_string(localPort);
    ++users_[connection];
    for (auto idle = idle_.begin(); idle != idle_.end(); ++idle) {
        if (idle->connection == connection) {
            idle_.erase(idle);
            break;
        }
    }
    it->second.connection = std::move(connection);
}

void CurlMulti::forbidReuse(CURL* easy) {
    auto it = running_.find(easy);
    if (it != running_.end()) it->second.reusable = false;
}

void CurlMulti::release(Running& transfer) {
    if (transfer.connection.empty()) return;
    auto users = users_.find(transfer.connection);
    if (users != users_.end() && --users->second == 0) users_.erase(users);
    transfer.connection.clear();
}

void CurlMulti::poolFinished(CURL* easy, Running& transfer) {
    std::string connection = transfer.connection;
    release(transfer);
    curl_socket_t s = CURL_SOCKET_BAD;
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (connection.empty() || users_.count(connection)) return;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) return;
    // Curl marks a connection that answered in HTTP/1.0 as such for good:
    // every later request on it would go out as HTTP/1.0 (no chunked body).
    if (!transfer.reusable || version == CURL_HTTP_VERSION_1_0) {
        retire(s);
        return;
    }
    dropIdle(s);
    idle_.push_back(Idle{s, std::move(connection)});
    while (idle_.size() > maxIdle_) retire(idle_.front().socket);
    // An idle HTTP/2 connection may rightly receive frames (a ping, new
    // settings), which curl reads when it next uses it.
    if (version < CURL_HTTP_VERSION_2_0 && !idle_.empty() && idle_.back().socket == s) watchIdle(s);
}

bool CurlMulti::isIdle(curl_socket_t s) const {
    return std::any_of(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.socket == s; });
}

void CurlMulti::watchIdle(curl_socket_t s) {
    std::shared_ptr<Watch> watch = watchFor(s);
    if (!watch || watch->idleWait) return;
    watch->idleWait = true;
    watch->descriptor.async_wait(waitType(true), [this, watch](error_code ec) {
        if (ec) return;  // forgotten or closed; the multi may be gone
        watch->idleWait = false;
        if (!isIdle(watch->socket)) return;
        // The wait may have been armed during an earlier idle spell and woken
        // by the answer to a request since, which curl has read in full: only
        // bytes or an end still waiting show a misbehaving upstream.
        if (inputWaiting(watch->socket))
            retire(watch->socket);
        else
            watchIdle(watch->socket);
    });
}

void CurlMulti::dropIdle(curl_socket_t s) {
    for (auto idle = idle_.begin(); idle != idle_.end(); ++idle) {
        if (idle->socket == s) {
            idle_.erase(idle);
            return;
        }
    }
}

void CurlMulti::retire(curl_socket_t s) {
    dropIdle(s);
    forget(s, false);
    ::shutdown(s, shutBoth);
    // What already arrived is dropped, so that curl's next look finds the end.
    char scratch[4096];
    while (::recv(s, scratch, sizeof scratch, 0) > 0) {
    }
}

std::shared_ptr<CurlMulti::Watch> CurlMulti::watchFor(curl_socket_t s) {
    auto it = watches_.find(s);
    if (it != watches_.end()) return it->second;
    auto watch = std::make_shared<Watch>(executor_, s);
    if (assignDescriptor(watch->descriptor, s)) return nullptr;
    watches_.emplace(s, watch);
    return watch;
}

void CurlMulti::forget(curl_socket_t s, bool closeIt) {
    auto it = watches_.find(s);
    if (it == watches_.end()) {
        if (closeIt) closeNative(s);
        return;
    }
    std::shared_ptr<Watch> watch = it->second;
    watches_.erase(it);
    watch->ticket[0]++;
    watch->ticket[1]++;
    watch->armed[0] = watch->armed[1] = false;
    error_code ignored;
    if (closeIt)
        watch->descriptor.close(ignored);
    else
        releaseDescriptor(watch->descriptor);
}

// The callbacks below are called from curl: each runs guarded (nothing may
// unwind through curl). A socket or timer callback that fails must not
// return -1 either, which would end every transfer of the multi for good:
// a socket that cannot be watched fails its own transfer instead.

int CurlMulti::onSocket(CURL* easy, curl_socket_t s, int what, void* selfp, void*) {
    auto* self = static_cast<CurlMulti*>(selfp);
    bool watched = guardCallback([&] { return self->socketEvent(s, what); }, false);
    if (!watched) self->failLater(easy);
    return 0;
}

bool CurlMulti::socketEvent(curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
        auto it = watches_.find(s);
        if (it == watches_.end()) return true;
        if (opened_.count(s)) {
            // Kept until curl closes the socket: curl may want it again.
            Watch& watch = *it->second;
            watch.wanted = 0;
            watch.ticket[0]++;
            watch.ticket[1]++;
            watch.armed[0] = watch.armed[1] = false;
            error_code ignored;
            watch.descriptor.cancel(ignored);
        } else {
            // A socket of curl's own (its resolver's wake-up pair) that it
            // closes without telling: stop watching it now.
            forget(s, false);
        }
        return true;
    }
    std::shared_ptr<Watch> watch = watchFor(s);
    if (!watch) return false;
    watch->wanted = what;
    arm(watch);
    return true;
}

void CurlMulti::failLater(CURL* easy) noexcept {
    try {
        std::weak_ptr<bool> alive = alive_;
        asio::post(executor_, [this, alive, easy] {
            if (alive.expired()) return;
            auto it = running_.find(easy);
            if (it == running_.end()) return;
            DoneHandler done = std::move(it->second.done);
            release(it->second);
            running_.erase(it);
            curl_multi_remove_handle(multi_.get(), easy);
            done(CURLE_ABORTED_BY_CALLBACK);
        });
    } catch (...) {
        // Nothing is left to tell the transfer with; curl's own time limits end it.
    }
}

void CurlMulti::arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->armed[0]) armOne(watch, true);
    if ((watch->wanted & CURL_POLL_OUT) && !watch->armed[1]) armOne(watch, false);
}

// A wait that fires while its direction is no longer wanted is simply not
// renewed; it is cheaper than cancelling one direction of a descriptor.
void CurlMulti::armOne(const std::shared_ptr<Watch>& watch, bool forRead) {
    int i = forRead ? 0 : 1;
    watch->armed[i] = true;
    unsigned ticket = ++watch->ticket[i];
    watch->descriptor.async_wait(waitType(forRead), [this, watch, i, ticket](error_code ec) {
        if (ticket != watch->ticket[i]) return;  // cancelled, stale, or the multi is gone
        watch->armed[i] = false;
        int bit = i == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
        if (!(watch->wanted & bit)) return;
        int mask = ec ? CURL_CSELECT_ERR : (i == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        act(watch->socket, mask);
        // Still the same socket and still wanted: wait again.
        auto it = watches_.find(watch->socket);
        if (it != watches_.end() && it->second == watch) arm(watch);
    });
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* selfp) {
    auto* self = static_cast<CurlMulti*>(selfp);
    guardCallback([&] {
        self->setTimer(timeoutMs);
        return true;
    }, false);
    return 0;
}

// A wake-up that comes early costs curl nothing (it looks and names its
// next deadline again), while moving the timer costs a system call: so the
// timer only ever moves earlier, and is left running when curl needs none.
void CurlMulti::setTimer(long timeoutMs) {
    if (timeoutMs < 0) return;
    std::weak_ptr<bool> alive = alive_;
    if (timeoutMs == 0) {
        // "As soon as possible", typically after an unpause: a posted call
        // is enough, and leaves the timer alone. Run later, from the event
        // loop, as curl must not be called back into from its own callback.
        if (!actionPosted_) {
            asio::post(executor_, [this, alive] {
                if (alive.expired()) return;
                actionPosted_ = false;
                act(CURL_SOCKET_TIMEOUT, 0);
            });
            actionPosted_ = true;
        }
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (timerArmed_ && timer_.expiry() <= deadline + std::chrono::milliseconds(1)) return;
    timer_.expires_at(deadline);
    timer_.async_wait([this, alive](error_code ec) {
        if (ec || alive.expired()) return;
        timerArmed_ = false;
        act(CURL_SOCKET_TIMEOUT, 0);
    });
    timerArmed_ = true;
}

curl_socket_t CurlMulti::onOpenSocket(void* selfp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<CurlMulti*>(selfp);
    int type = address->socktype;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;
#endif
    curl_socket_t s = ::socket(address->family, type, address->protocol);
    if (s == CURL_SOCKET_BAD) return s;
    bool noted = guardCallback([&] {
        self->opened_.insert(s);
        return true;
    }, false);
    if (noted) return s;
    closeNative(s);
    return CURL_SOCKET_BAD;
}

int CurlMulti::onCloseSocket(void* selfp, curl_socket_t s) {
    auto* self = static_cast<CurlMulti*>(selfp);
    bool forgotten = guardCallback([&] {
        self->opened_.erase(s);
        self->dropIdle(s);
        self->forget(s, true);
        return true;
    }, false);
    if (!forgotten) closeNative(s);
    return 0;
}

void CurlMulti::act(curl_socket_t s, int eventMask) {
    int running = 0;
    curl_multi_socket_action(multi_.get(), s, eventMask, &running);
    collectDone();
}

void CurlMulti::collectDone() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        auto it = running_.find(easy);
        if (it == running_.end()) continue;
        Running finished = std::move(it->second);
        running_.erase(it);
        if (finished.pooled)
            poolFinished(easy, finished);
        else
            release(finished);
        finished.done(message->data.result);
    }
}

void CurlMulti::asyncWaitSocket(curl_socket_t s, SocketWait wait,
                                asio::any_completion_handler<void(error_code)> handler) {
    std::shared_ptr<Watch> watch = watchFor(s);
    if (!watch) {
        asio::post(executor_, [handler = std::move(handler)]() mutable {
            std::move(handler)(make_error_code(asio::error::bad_descriptor));
        });
        return;
    }
    // The handler itself, so that its cancellation slot reaches the wait.
    watch->descriptor.async_wait(waitType(wait == SocketWait::read), std::move(handler));
}

}  // namespace transport
