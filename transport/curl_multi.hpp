#pragma once
// libcurl's multi interface driven by an Asio event loop: curl tells which
// sockets to watch and when its timer is due; Asio waits for those and hands
// each event back to curl_multi_socket_action.
//
// One CurlMulti and all of its transfers belong to one thread: every call,
// and every callback curl makes, happens on the executor's thread. Curl's
// callbacks are synchronous, so none of them may call back into the multi;
// work that follows from a callback is posted instead.

#include "transport/curl_handles.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace transport {

class CurlMulti {
public:
    using DoneHandler = std::function<void(CURLcode)>;

    // At most `maxIdle` finished connections are kept for reuse; connections
    // in use are never limited.
    CurlMulti(boost::asio::any_io_executor executor, std::size_t maxIdle);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    const boost::asio::any_io_executor& executor() const { return executor_; }

    // Prepares an easy handle for this multi (socket ownership callbacks).
    // Call before add().
    void adopt(CURL* easy);

    // Starts the transfer. `done` runs once, from the event loop, when curl
    // reports the transfer finished; the handle then stays in the multi until
    // remove() (a connect-only handle must stay for its connection to live).
    // A pooled transfer's connection joins the idle pool when it finishes.
    CURLMcode add(CURL* easy, DoneHandler done, bool pooled = true);
    // Takes the handle out of the multi, ending its transfer if still
    // running; its `done` is not called afterwards.
    void remove(CURL* easy);

    // A transfer is about to send its request on the connection whose local
    // end is `localIp`:`localPort` (new or reused). Call it from the
    // transfer's pre-request hook: it is how the pool knows which
    // connections are in use.
    void connectionTaken(CURL* easy, std::string_view localIp, int localPort);
    // The transfer's connection is left in a state curl does not know of
    // (a request body cut short): it is closed when the transfer ends.
    void forbidReuse(CURL* easy);

    // Waits until a socket that curl opened is ready, for a connection taken
    // over with CURLOPT_CONNECT_ONLY. Ends with operation_aborted when curl
    // closes the socket, or when the wait is cancelled.
    enum class SocketWait { read, write };
    void asyncWaitSocket(curl_socket_t socket, SocketWait wait,
                         boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

    CURLM* native() const { return multi_.get(); }

private:
    struct Watch;

    static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    bool socketEvent(curl_socket_t s, int what);
    void setTimer(long timeoutMs);
    void failLater(CURL* easy) noexcept;
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int onCloseSocket(void* self, curl_socket_t s);

    std::shared_ptr<Watch> watchFor(curl_socket_t s);
    void arm(const std::shared_ptr<Watch>& watch);
    void armOne(const std::shared_ptr<Watch>& watch, bool forRead);
    void act(curl_socket_t s, int eventMask);
    void collectDone();
    void forget(curl_socket_t s, bool closeIt);
    struct Running;
    void release(Running& transfer);
    void poolFinished(CURL* easy, Running& transfer);
    void dropIdle(curl_socket_t s);
    void retire(curl_socket_t s);
    void watchIdle(curl_socket_t s);
    bool isIdle(curl_socket_t s) const;

    boost::asio::any_io_executor executor_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by late timer handlers
    boost::asio::steady_timer timer_;
    CurlMultiPtr multi_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::set<curl_socket_t> opened_;  // sockets that curl will close through us
    struct Running {
        DoneHandler done;
        bool pooled;
        std::string connection;  // the local end of the connection it uses, once known
        bool reusable = true;
    };
    std::unordered_map<CURL*, Running> running_;
    std::unordered_map<std::string, int> users_;  // transfers per connection in use
    std::size_t maxIdle_;
    struct Idle {
        curl_socket_t socket;
        std::string connection;
    };
    std::deque<Idle> idle_;  // connections nobody uses, oldest first
    bool timerArmed_ = false;
    bool actionPosted_ = false;
};

}  // namespace transport
