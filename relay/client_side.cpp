#include "relay/client_side.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

namespace relay {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

ClientSide::ClientSide(server::Exchange& exchange, const asio::any_io_executor& executor,
                       std::chrono::milliseconds continueWait, Hooks hooks)
    : exchange_(exchange),
      executor_(executor),
      continueWait_(continueWait),
      hooks_(std::move(hooks)),
      continueTimer_(executor),
      readerDone_(executor) {}

ClientSide::~ClientSide() { *alive_ = false; }

// The body is sent once the upstream asks for it (100 Continue), or when it
// has not answered within the wait: the wait's end tells the path, which
// then lets the body go.
void ClientSide::begin() {
    if (exchange_.bodyComplete()) return watch();
    if (!exchange_.continuePending()) return startReader();
    awaitingContinue_ = true;
    continueTimer_.expires_after(continueWait_);
    continueTimer_.async_wait([this, alive = alive_](error_code ec) {
        if (ec || !*alive || !awaitingContinue_) return;
        continueDue_ = true;
        hooks_.continueDue();
    });
}

asio::awaitable<error_code> ClientSide::releaseBody() {
    continueDue_ = false;
    if (!awaitingContinue_) co_return error_code{};
    awaitingContinue_ = false;
    continueTimer_.cancel();
    if (exchange_.continuePending()) {
        const error_code ec = co_await exchange_.writeInterim(100, {});
        if (ec) co_return ec;
    }
    startReader();
    co_return error_code{};
}

bool ClientSide::withholdBody() {
    if (!awaitingContinue_) return false;
    awaitingContinue_ = false;
    continueTimer_.cancel();
    return true;
}

asio::awaitable<void> ClientSide::stop() {
    exchange_.stopWatchingClient();
    continueTimer_.cancel();
    awaitingContinue_ = continueDue_ = false;
    if (reading_) stopReading_.emit(asio::cancellation_type::terminal);
    while (reading_) co_await readerDone_.wait();
}

void ClientSide::startReader() {
    reading_ = true;
    asio::co_spawn(executor_, readBody(), asio::bind_cancellation_slot(stopReading_.slot(), [this](std::exception_ptr) {
                       reading_ = false;
                       readerDone_.notify();
                   }));
}

asio::awaitable<void> ClientSide::readBody() {
    co_await hooks_.sendBody();
    if (exchange_.bodyComplete() && !settled_) watch();
}

// A client that leaves while the upstream has not answered yet would
// otherwise be noticed only at the first write, which may never come. The
// connection's next read, out from here on, tells.
void ClientSide::watch() {
    exchange_.watchClient([this] {
        if (!settled_) hooks_.gone();
    });
}

}  // namespace relay
