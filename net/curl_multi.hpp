#pragma once
// libcurl's multi interface driven by an Asio event loop: curl tells which
// sockets to watch and when its timer is due; Asio waits for those and hands
// each event back to curl_multi_socket_action.
//
// One CurlMulti and all of its transfers belong to one thread: every call,
// and every callback curl makes, happens on the executor's thread. Curl's
// callbacks are synchronous, so none of them may call back into the multi;
// work that follows from a callback is posted instead.

#include "net/curl_handles.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

namespace net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class CurlMulti {
public:
    using DoneHandler = std::function<void(CURLcode)>;

    explicit CurlMulti(asio::any_io_executor executor);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    const asio::any_io_executor& executor() const { return executor_; }

    // Prepares an easy handle for this multi (socket ownership callbacks).
    // Call before add().
    void adopt(CURL* easy);

    // Starts the transfer. `done` runs once, from the event loop, when curl
    // reports the transfer finished; the handle then stays in the multi until
    // remove() (a connect-only handle must stay for its connection to live).
    CURLMcode add(CURL* easy, DoneHandler done);
    // Takes the handle out of the multi, ending its transfer if still
    // running; its `done` is not called afterwards.
    void remove(CURL* easy);

    // Waits until a socket that curl opened is ready, for a connection taken
    // over with CURLOPT_CONNECT_ONLY. Ends with operation_aborted when curl
    // closes the socket.
    enum class SocketWait { read, write };
    asio::awaitable<error_code> waitSocket(curl_socket_t socket, SocketWait wait);

    // The idle pool is bounded by `perOrigin` connections for each upstream
    // origin seen so far, and by `total` in all. Curl has one bound for its
    // whole connection cache only, so the bound grows with the origins in use.
    void setIdleLimits(long total, long perOrigin);
    void noteOrigin(const std::string& origin);
    // Curl counts connections taken over for upgrades against the same
    // bound, though they never return to the pool: they are added to it.
    void noteTakenConnection(int change);

    CURLM* native() const { return multi_.get(); }

private:
    struct Watch;

    static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int onCloseSocket(void* self, curl_socket_t s);

    std::shared_ptr<Watch> watchFor(curl_socket_t s);
    void arm(const std::shared_ptr<Watch>& watch);
    void armOne(const std::shared_ptr<Watch>& watch, bool forRead);
    void act(curl_socket_t s, int eventMask);
    void collectDone();
    void updateMaxConnects();
    void forget(curl_socket_t s, bool closeIt);

    asio::any_io_executor executor_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by late timer handlers
    asio::steady_timer timer_;
    CurlMultiPtr multi_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::set<curl_socket_t> opened_;  // sockets that curl will close through us
    std::unordered_map<CURL*, DoneHandler> running_;
    std::set<std::string> origins_;
    long idleTotal_ = 100;
    long idlePerOrigin_ = 2;
    long takenConnections_ = 0;
    bool timerArmed_ = false;
    bool actionPosted_ = false;
};

}  // namespace net
