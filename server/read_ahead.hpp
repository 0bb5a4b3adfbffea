#pragma once
// The client connection's one read between requests.
//
// Every request head is read through it. Once a request has been read whole
// (body included), its handler may start the next read at once: the read
// then stays out through the reply, tells the handler when the client
// leaves, reads ahead what a client pipelines, and the next head read takes
// it over. So a keep-alive connection has one read interest across its
// exchanges, as an event loop's read event: no wait is started and
// cancelled for each request, and no read is tried that the next head read
// would not try anyway.
//
// Runs on the connection's executor. At most one other operation (a write)
// may be in flight on the stream meanwhile.

#include "io/wakeup.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace server {

class ReadAhead {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // Reads from `stream` into `buffer`; both outlive it, and stop() runs
    // before it goes.
    ReadAhead(Stream& stream, boost::beast::flat_buffer& buffer);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts a read unless one is out or its result is still to be taken.
    void start();
    // While set, a client that ends the connection (or fails it) is told
    // to `gone`, once, from the event loop; bytes it sends meanwhile are
    // read ahead into the buffer, as much as a request head may hold.
    void watch(std::function<void()> gone);
    void stopWatching() { gone_ = nullptr; }
    // The result of the read started last: the bytes are in the buffer, a
    // failure means the client is gone. Waits while the read is out.
    boost::asio::awaitable<boost::system::error_code> take();
    // Cancels a read that is still out and waits for it: the stream has no
    // read in flight afterwards. What it read stays in the buffer.
    boost::asio::awaitable<void> stop();
    bool reading() const { return out_; }

private:
    void read();
    void done(boost::system::error_code ec, std::size_t n);

    Stream& stream_;
    boost::beast::flat_buffer& buffer_;
    bool out_ = false;
    std::optional<boost::system::error_code> result_;
    std::function<void()> gone_;
    io::Wakeup arrived_;
};

}  // namespace server
