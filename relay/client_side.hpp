#pragma once
// The client's side of a relayed request while its answer is awaited and
// written, the same over HTTP/1.1 and HTTP/2: its body sent up (by the
// path's own `sendBody`) and, once all of it is read, its connection
// watched for its end; a body offered with "Expect: 100-continue" held
// until the upstream asks for it. At most one reader of the client runs at
// a time.

#include "io/wakeup.hpp"
#include "server/exchange.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace relay {

class ClientSide {
public:
    struct Hooks {
        // Sends the client's body up, piece by piece; returns when it is all
        // sent or the sending failed.
        std::function<boost::asio::awaitable<void>()> sendBody;
        // The client left while the answer was still due.
        std::function<void()> gone;
        // The wait for 100 Continue is over: whatever waits on the upstream
        // is to look at continueDue().
        std::function<void()> continueDue;
    };

    ClientSide(server::Exchange& exchange, const boost::asio::any_io_executor& executor,
               std::chrono::milliseconds continueWait, Hooks hooks);
    ~ClientSide();
    ClientSide(const ClientSide&) = delete;
    ClientSide& operator=(const ClientSide&) = delete;

    // Once the request head is sent: its body goes up at once, or, when the
    // client waits for 100 Continue, once the upstream asks for it (or has
    // not answered within the wait); without a body the client is watched.
    void begin();

    // --- the released body (Expect: 100-continue) ---
    bool awaitingContinue() const { return awaitingContinue_; }
    // The wait is over and the body not released yet.
    bool continueDue() const { return continueDue_; }
    // The body is wanted (the upstream's 100, or the wait's end): the client
    // is told to go on, once, and its body starts going up. A failed write
    // to the client comes back.
    boost::asio::awaitable<boost::system::error_code> releaseBody();
    // The final answer came before the body was asked for: the client is
    // never told to go on, so its body is never read. True when it was
    // still awaited.
    bool withholdBody();

    // The answer no longer needs the client: what it does from here on
    // is the next request's business.
    void settle() { settled_ = true; }
    // Nothing of the client's side runs any more once this returns: no
    // reader, no watch, no wait.
    boost::asio::awaitable<void> stop();

private:
    void startReader();
    boost::asio::awaitable<void> readBody();
    void watch();

    server::Exchange& exchange_;
    boost::asio::any_io_executor executor_;
    std::chrono::milliseconds continueWait_;
    Hooks hooks_;

    bool awaitingContinue_ = false;
    bool continueDue_ = false;
    boost::asio::steady_timer continueTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by a late timer handler

    bool reading_ = false;
    boost::asio::cancellation_signal stopReading_;
    io::Wakeup readerDone_;
    bool settled_ = false;
};

}  // namespace relay
