#include "procid/linux/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace procid::sockdiag {

namespace {

// One netlink socket per thread, opened at first use and kept: opening one
// costs more than the lookup itself. It is dropped after any failure so that
// a half-read reply cannot confuse the next query.
class DiagSocket {
public:
    DiagSocket() = default;
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;
    ~DiagSocket() { reset(); }

    int get() {
        if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        return fd_;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint32_t nextSequence() { return ++sequence_; }

private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

thread_local DiagSocket diagSocket;

std::uint32_t networkAddress(const Endpoint4& endpoint) {
    std::uint32_t address;
    std::memcpy(&address, endpoint.address.data(), sizeof address);
    return address;
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

Request exactQuery(const Connection& connection, std::uint32_t sequence) {
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The socket to find is the client's: its source is the client endpoint.
    request.body.id.idiag_sport = htons(connection.client.port);
    request.body.id.idiag_dport = htons(connection.server.port);
    request.body.id.idiag_src[0] = networkAddress(connection.client);
    request.body.id.idiag_dst[0] = networkAddress(connection.server);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// An address field of a reply: the plain IPv4 address for an AF_INET socket,
// ::ffff:a.b.c.d for an IPv6 socket talking IPv4.
bool addressMatches(const inet_diag_msg& reply, const __be32 (&field)[4], const Endpoint4& endpoint) {
    const std::uint32_t expected = networkAddress(endpoint);
    if (reply.idiag_family == AF_INET) return field[0] == expected;
    return reply.idiag_family == AF_INET6 && field[0] == 0 && field[1] == 0 && field[2] == htonl(0xFFFF) &&
           field[3] == expected;
}

// The kernel answers an exact query with a listener when no connection has
// the tuple, and may answer with a socket that is closing. Only a live socket
// that is exactly this connection's client side counts.
bool isClientSide(const inet_diag_msg& reply, const Connection& connection) {
    return reply.idiag_state != TCP_LISTEN && reply.idiag_inode != 0 &&
           reply.id.idiag_sport == htons(connection.client.port) &&
           reply.id.idiag_dport == htons(connection.server.port) &&
           addressMatches(reply, reply.id.idiag_src, connection.client) &&
           addressMatches(reply, reply.id.idiag_dst, connection.server);
}

enum class Outcome { found, absent, failed };

// Reads replies until the one answering `sequence`. The kernel handles a
// sock_diag request while it is being sent, so the answer is already queued
// and the reads never wait.
Outcome readReply(int fd, std::uint32_t sequence, const Connection& connection, SocketIdentity& found) {
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received <= 0) return Outcome::failed;
        auto length = static_cast<unsigned>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_seq != sequence) continue;  // left over from an earlier query
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Outcome::absent;  // NLMSG_ERROR: no such socket
            const auto* reply = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            if (!isClientSide(*reply, connection)) return Outcome::absent;
            found.cookie = std::uint64_t{reply->id.idiag_cookie[1]} << 32 | reply->id.idiag_cookie[0];
            found.inode = reply->idiag_inode;
            found.uid = reply->idiag_uid;
            return Outcome::found;
        }
    }
}

}  // namespace

std::optional<SocketIdentity> findClientSocket(const Connection& connection) {
    const int fd = diagSocket.get();
    if (fd < 0) return std::nullopt;
    const std::uint32_t sequence = diagSocket.nextSequence();
    const Request request = exactQuery(connection, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent =
        ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    SocketIdentity found;
    const Outcome outcome =
        sent == static_cast<ssize_t>(sizeof request) ? readReply(fd, sequence, connection, found) : Outcome::failed;
    if (outcome == Outcome::failed) diagSocket.reset();
    if (outcome != Outcome::found) return std::nullopt;
    return found;
}

}  // namespace procid::sockdiag
