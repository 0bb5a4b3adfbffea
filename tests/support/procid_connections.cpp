/*
 * Converts between socket addresses, the process check's endpoints and Asio's, and accepts a
 * connection together with its two ends.
 */
#include "support/procid_connections.hpp"

#include <sys/socket.h>

#include <cstring>

namespace relay_test {

procid::Endpoint4 endpointOf(const sockaddr_in& address) {
    procid::Endpoint4 endpoint;
    // The address bytes stay in network order; only the port is converted to host order.
    std::memcpy(endpoint.address.data(), &address.sin_addr, 4);
    endpoint.port = ntohs(address.sin_port);
    return endpoint;
}

boost::asio::ip::tcp::endpoint asioEndpoint(const procid::Endpoint4& endpoint) {
    return {boost::asio::ip::make_address_v4(endpoint.address), endpoint.port};
}

std::pair<Fd, procid::Connection> acceptOne(int listener) {
    Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    require(fd.get() >= 0, "accept");
    // The peer comes first and the accepted socket's own address second.
    const procid::Connection connection{endpointOf(peerAddress(fd.get())), endpointOf(localAddress(fd.get()))};
    return {std::move(fd), connection};
}

}  // namespace relay_test
