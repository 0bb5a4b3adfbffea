#include "server/read_ahead.hpp"

#include "http/limits.hpp"

namespace server {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

ReadAhead::ReadAhead(Stream& stream, boost::beast::flat_buffer& buffer)
    : stream_(stream), buffer_(buffer), arrived_(stream.get_executor()) {}

void ReadAhead::start() {
    if (out_ || result_) return;
    read();
}

void ReadAhead::watch(std::function<void()> gone) {
    gone_ = std::move(gone);
    start();
}

void ReadAhead::read() {
    out_ = true;
    stream_.async_read_some(buffer_.prepare(16 * 1024), [this](error_code ec, std::size_t n) { done(ec, n); });
}

void ReadAhead::done(error_code ec, std::size_t n) {
    out_ = false;
    buffer_.commit(n);
    // Watched: bytes the client pipelines are read on, so that its end is
    // still seen, until they would fill a request head.
    if (!ec && gone_ && buffer_.size() < httpcore::maxHeadBytes) return read();
    result_ = ec;
    if (ec && ec != asio::error::operation_aborted && gone_) std::exchange(gone_, nullptr)();
    arrived_.notify();
}

asio::awaitable<error_code> ReadAhead::take() {
    start();
    // A wake-up left from an earlier read may come first.
    while (out_)
        if (co_await arrived_.wait() == io::Wakeup::Woken::cancelled) co_return asio::error::operation_aborted;
    const error_code ec = result_.value_or(error_code{});
    result_.reset();
    co_return ec;
}

asio::awaitable<void> ReadAhead::stop() {
    gone_ = nullptr;
    if (!out_) co_return;
    error_code ignored;
    stream_.next_layer().cancel(ignored);
    co_await take();
}

}  // namespace server
