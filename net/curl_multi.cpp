#include "net/curl_multi.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <boost/asio/ip/tcp.hpp>
#include <winsock2.h>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <mutex>

namespace net {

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

asio::socket_base::wait_type waitType(bool forRead) {
    return forRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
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

asio::posix::descriptor_base::wait_type waitType(bool forRead) {
    return forRead ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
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
};

CurlMulti::CurlMulti(asio::any_io_executor executor)
    : executor_(std::move(executor)), timer_(executor_) {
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
    updateMaxConnects();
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

CURLMcode CurlMulti::add(CURL* easy, DoneHandler done) {
    CURLMcode rc = curl_multi_add_handle(multi_.get(), easy);
    if (rc == CURLM_OK) running_[easy] = std::move(done);
    return rc;
}

void CurlMulti::remove(CURL* easy) {
    running_.erase(easy);
    curl_multi_remove_handle(multi_.get(), easy);
}

void CurlMulti::setIdleLimits(long total, long perOrigin) {
    idleTotal_ = total;
    idlePerOrigin_ = perOrigin;
    updateMaxConnects();
}

void CurlMulti::noteOrigin(const std::string& origin) {
    // Bounded so that a rewriter choosing many hosts cannot grow the set
    // without end; past the total bound it no longer matters.
    if (static_cast<long>(origins_.size()) * idlePerOrigin_ >= idleTotal_) return;
    if (origins_.insert(origin).second) updateMaxConnects();
}

void CurlMulti::noteTakenConnection(int change) {
    takenConnections_ += change;
    updateMaxConnects();
}

void CurlMulti::updateMaxConnects() {
    long origins = std::max<long>(1, static_cast<long>(origins_.size()));
    long bound = std::min(idleTotal_, idlePerOrigin_ * origins);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, std::max(1L, bound) + takenConnections_);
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

int CurlMulti::onSocket(CURL*, curl_socket_t s, int what, void* selfp, void*) {
    auto* self = static_cast<CurlMulti*>(selfp);
    if (what == CURL_POLL_REMOVE) {
        auto it = self->watches_.find(s);
        if (it == self->watches_.end()) return 0;
        if (self->opened_.count(s)) {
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
            self->forget(s, false);
        }
        return 0;
    }
    std::shared_ptr<Watch> watch = self->watchFor(s);
    if (!watch) return -1;
    watch->wanted = what;
    self->arm(watch);
    return 0;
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
    if (timeoutMs < 0) {
        if (self->timerArmed_) self->timer_.cancel();
        self->timerArmed_ = false;
        return 0;
    }
    if (timeoutMs == 0) {
        // "As soon as possible", typically after an unpause: a posted call
        // is enough, and leaves the timer alone. Run later, from the event
        // loop, as curl must not be called back into from its own callback.
        if (!self->actionPosted_) {
            self->actionPosted_ = true;
            std::weak_ptr<bool> alive = self->alive_;
            asio::post(self->executor_, [self, alive] {
                if (alive.expired()) return;
                self->actionPosted_ = false;
                self->act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }
    // Curl restates its timeout after nearly every event. Re-arming costs a
    // system call, so a deadline that moved by less than a millisecond stays.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (self->timerArmed_) {
        auto moved = deadline - self->timer_.expiry();
        if (moved < std::chrono::milliseconds(1) && moved > -std::chrono::milliseconds(1)) return 0;
    }
    self->timer_.expires_at(deadline);
    self->timerArmed_ = true;
    std::weak_ptr<bool> alive = self->alive_;
    self->timer_.async_wait([self, alive](error_code ec) {
        if (ec || alive.expired()) return;
        self->timerArmed_ = false;
        self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

curl_socket_t CurlMulti::onOpenSocket(void* selfp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<CurlMulti*>(selfp);
    int type = address->socktype;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;
#endif
    curl_socket_t s = ::socket(address->family, type, address->protocol);
    if (s != CURL_SOCKET_BAD) self->opened_.insert(s);
    return s;
}

int CurlMulti::onCloseSocket(void* selfp, curl_socket_t s) {
    auto* self = static_cast<CurlMulti*>(selfp);
    self->opened_.erase(s);
    self->forget(s, true);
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
        auto it = running_.find(message->easy_handle);
        if (it == running_.end()) continue;
        DoneHandler done = std::move(it->second);
        running_.erase(it);
        CURLcode result = message->data.result;
        done(result);
    }
}

asio::awaitable<error_code> CurlMulti::waitSocket(curl_socket_t s, SocketWait wait) {
    std::shared_ptr<Watch> watch = watchFor(s);
    if (!watch) co_return make_error_code(asio::error::bad_descriptor);
    error_code ec;
    co_await watch->descriptor.async_wait(waitType(wait == SocketWait::read), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace net
