#pragma once
// What makes earlier connections suspect, seen from this machine: time it
// spent asleep (suspended), and a change of its addresses (another network,
// a VPN, an interface gone). A connection from before either may have lost
// its path without a FIN or RST (a NAT mapping forgotten, another route).

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace io {

// How long the machine has been asleep since it started: a clock that runs
// during suspend against one that stops (CLOCK_BOOTTIME against
// CLOCK_MONOTONIC on Linux; tick count against unbiased interrupt time on
// Windows). It grows only while the machine sleeps; reading it makes no
// system call on Linux (both clocks are read in user space).
std::chrono::milliseconds timeAsleep();

// Calls `changed` on the executor's thread whenever one of the machine's
// addresses is added or removed (a netlink socket on Linux; Windows'
// unicast address notification). Quietly does nothing where neither can be
// had. Notices stop with the watch.
class AddressWatch {
public:
    AddressWatch(boost::asio::any_io_executor executor, std::function<void()> changed);
    ~AddressWatch();
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;

    struct State;  // the platform's; shared with notices under way

private:
    std::shared_ptr<State> state_;
};

}  // namespace io
