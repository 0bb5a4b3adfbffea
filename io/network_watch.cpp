#include "io/network_watch.hpp"

#include <boost/asio/post.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <ws2ipdef.h>
#else
#include <boost/asio/posix/stream_descriptor.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#endif

#include <mutex>

namespace io {

#ifdef _WIN32

std::chrono::milliseconds timeAsleep() {
    ULONGLONG unbiased = 0;  // 100 ns units, without sleep
    QueryUnbiasedInterruptTime(&unbiased);
    const auto awake = std::chrono::milliseconds(unbiased / 10'000);
    const auto all = std::chrono::milliseconds(GetTickCount64());
    return all > awake ? all - awake : std::chrono::milliseconds(0);
}

// Windows calls back on a thread of its own: the notice is posted to the
// executor, unless the watch has ended meanwhile.
struct AddressWatch::State : std::enable_shared_from_this<AddressWatch::State> {
    boost::asio::any_io_executor executor;
    std::function<void()> changed;
    std::mutex mutex;
    bool alive = true;  // read on the executor's thread too, after the watch ended
    HANDLE handle = nullptr;
};

namespace {

void CALLBACK addressChanged(void* context, MIB_UNICASTIPADDRESS_ROW*, MIB_NOTIFICATION_TYPE type) {
    if (type == MibInitialNotification) return;
    auto* state = static_cast<AddressWatch::State*>(context);
    std::lock_guard lock(state->mutex);
    if (!state->alive) return;
    boost::asio::post(state->executor, [weak = state->weak_from_this()] {
        auto alive = weak.lock();
        if (alive && alive->alive) alive->changed();
    });
}

}  // namespace

AddressWatch::AddressWatch(boost::asio::any_io_executor executor, std::function<void()> changed)
    : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->changed = std::move(changed);
    NotifyUnicastIpAddressChange(AF_UNSPEC, addressChanged, state_.get(), FALSE, &state_->handle);
}

AddressWatch::~AddressWatch() {
    {
        std::lock_guard lock(state_->mutex);
        state_->alive = false;
    }
    // Waits for a callback under way to return.
    if (state_->handle) CancelMibChangeNotify2(state_->handle);
}

#else

std::chrono::milliseconds timeAsleep() {
    timespec boot{}, monotonic{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    const auto ms = [](const timespec& t) {
        return std::chrono::milliseconds(static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000);
    };
    const auto asleep = ms(boot) - ms(monotonic);
    return asleep > std::chrono::milliseconds(0) ? asleep : std::chrono::milliseconds(0);
}

// A netlink socket subscribed to address news, read as the event loop
// reads any descriptor: nothing is asked per request.
struct AddressWatch::State {
    explicit State(const boost::asio::any_io_executor& executor) : socket(executor) {}
    boost::asio::posix::stream_descriptor socket;
    std::function<void()> changed;
    std::array<char, 8192> buffer{};
    bool alive = true;  // a notice already queued when the watch ended is dropped
};

namespace {

void readNews(const std::shared_ptr<AddressWatch::State>& state) {
    state->socket.async_read_some(boost::asio::buffer(state->buffer),
                                  [state](const boost::system::error_code& ec, std::size_t) {
                                      // News lost to a full socket (ENOBUFS) are a
                                      // change too; any other failure ends the news.
                                      if (!state->alive || (ec && ec != boost::asio::error::no_buffer_space)) return;
                                      state->changed();
                                      readNews(state);
                                  });
}

}  // namespace

AddressWatch::AddressWatch(boost::asio::any_io_executor executor, std::function<void()> changed)
    : state_(std::make_shared<State>(executor)) {
    state_->changed = std::move(changed);
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return;
    }
    boost::system::error_code ec;
    state_->socket.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    readNews(state_);
}

AddressWatch::~AddressWatch() {
    state_->alive = false;
    boost::system::error_code ignored;
    state_->socket.close(ignored);
}

#endif

}  // namespace io
