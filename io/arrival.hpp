#pragma once
// A wait for anything to arrive on a TCP connection: bytes, or the peer's end
// of it, without reading what arrives.
//
// A readiness wait (async_wait) makes Asio's epoll reactor re-arm the socket
// with a system call every time it is started; a peek of one byte, when the
// last read left the socket drained, is only queued, and tells bytes from
// the end in the same step. IOCP cannot peek (MSG_PEEK is for sockets
// without overlapped I/O), and its readiness wait is a zero-byte receive that
// costs nothing more: Windows keeps the wait.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <utility>

namespace io {

// Calls `done(ec, waiting)` once: `waiting` is 0 when the peer ended the
// connection (or it failed: `ec`), else bytes wait to be read. A cancelled
// wait completes with operation_aborted. `scratch` takes the peeked byte and
// must outlive the wait.
template <class Handler>
void awaitArrival(boost::asio::ip::tcp::socket& socket, char& scratch, Handler done) {
    using Socket = boost::asio::ip::tcp::socket;
#ifdef _WIN32
    (void)scratch;
    socket.async_wait(Socket::wait_read, [&socket, done = std::move(done)](boost::system::error_code ec) mutable {
        std::size_t waiting = 0;
        if (!ec) waiting = socket.available(ec);
        done(ec, waiting);
    });
#else
    socket.async_receive(boost::asio::buffer(&scratch, 1), Socket::message_peek, std::move(done));
#endif
}

}  // namespace io
