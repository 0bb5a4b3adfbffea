#pragma once
// A wake-up call between code on one thread: one coroutine waits, any code
// may notify. A notification that finds nobody waiting is kept for the next
// wait, so none is lost. (A channel rather than a timer: re-arming timers
// costs a system call each time, and this is on every body piece's path.)

#include "io/no_throw.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

namespace io {

class Wakeup {
public:
    enum class Woken { notified, cancelled };

    explicit Wakeup(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

    void notify() {
        // A full channel already holds a wake-up.
        channel_.try_send(boost::system::error_code{});
    }

    // Returns at the next notification, or `cancelled` when the waiting
    // coroutine is cancelled.
    boost::asio::awaitable<Woken> wait() {
        auto [ec] = co_await channel_.async_receive(noThrow);
        co_return ec ? Woken::cancelled : Woken::notified;
    }

private:
    boost::asio::experimental::channel<void(boost::system::error_code)> channel_;
};

}  // namespace io
