/*
 * Serves scripted or recorded HTTP/1.1 answers over plain loopback sockets, with one accepting
 * thread and one worker thread for each connection. A worker wraps its socket in a buffered
 * connection and runs the handler, and the socket closes when the handler returns. The readers
 * share one pending buffer, so bytes received beyond a head, line or body remain for the next
 * read. The recording and scripted upstreams are handlers on top of this that loop over the
 * requests of a kept-alive connection.
 */
#include "support/raw_upstream.hpp"

#include "support/files.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>

namespace relay_test {

// Returns the head including its blank line, or an empty string when the peer closes before the
// head is complete.
std::string Conn::readHead() {
    for (;;) {
        std::size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return head;
        }
        if (!fill()) return {};
    }
}

// The result is shorter than `n` when the connection ends first.
std::string Conn::readExact(std::size_t n) {
    while (pending_.size() < n && fill()) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
}

// An empty result means either a blank line or a closed connection; callers can't tell them apart.
std::string Conn::readLine() {
    for (;;) {
        std::size_t end = pending_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            return line;
        }
        if (!fill()) return {};
    }
}

std::string Conn::readSome() {
    if (pending_.empty() && !fill()) return {};
    return std::exchange(pending_, {});
}

// Passes the body to `sink` without its framing. Chunked coding takes precedence over a length,
// and with neither header the body counts as empty and nothing is read.
void Conn::readBody(const std::string& head, const std::function<void(std::string_view)>& sink) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        for (;;) {
            // A peer that breaks off (or garbles a size) ends the body.
            std::string line = readLine();
            std::size_t size = 0;
            try {
                // The size is hexadecimal and parsing stops at the first other character, so
                // "1a;x" gives 26. A closed connection yields an empty line, which throws and ends
                // the body.
                size = std::stoul(line, nullptr, 16);
            } catch (const std::exception&) {
                return;
            }
            if (size == 0) {
                // After the zero chunk come optional trailer lines; they are discarded up to the
                // blank line so that the next request starts at its head.
                while (!readLine().empty()) {
                }
                return;
            }
            sink(readExact(size));
            // Consumes the line break that follows the chunk's data.
            readLine();
        }
    }
    std::size_t at = lower.find("content-length:");
    if (at == std::string::npos) return;
    // 15 is the length of "content-length:"; stoul skips the space after it.
    std::size_t left = std::stoul(lower.substr(at + 15));
    while (left > 0) {
        // Pieces go out as they arrive, so a large body is not gathered in memory first.
        if (pending_.empty() && !fill()) return;
        std::size_t n = std::min(left, pending_.size());
        sink(std::string_view(pending_).substr(0, n));
        pending_.erase(0, n);
        left -= n;
    }
}

bool Conn::write(std::string_view data) {
    while (!data.empty()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into a false result instead of SIGPIPE.
        ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Conn::waitClosed(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buffer[4096];
            // Input that arrives meanwhile is thrown away; an end of file or a receive error
            // counts as closed.
            if (::recv(fd_.get(), buffer, sizeof buffer, 0) <= 0) return true;
        }
    }
    return false;
}

bool Conn::hasInput() {
    if (!pending_.empty()) return true;
    pollfd p{fd_.get(), POLLIN, 0};
    // Also true when the peer has closed, since poll reports an end of file as readable.
    return ::poll(&p, 1, 0) > 0;
}

void Conn::relayTo(std::uint16_t port) {
    Fd far = connectLoopback(port);
    // Bytes already buffered must go first, or the far side would miss the start of the stream.
    if (!pending_.empty() && ::send(far.get(), pending_.data(), pending_.size(), MSG_NOSIGNAL) <= 0) return;
    pending_.clear();
    pollfd ends[2] = {{fd_.get(), POLLIN, 0}, {far.get(), POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        if (::poll(ends, 2, -1) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (ends[i].revents == 0) continue;
            ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
            // Either side closing ends the relay in both directions; the far socket closes on
            // return.
            if (n <= 0) return;
            for (ssize_t sent = 0; sent < n;) {
                ssize_t w = ::send(ends[1 - i].fd, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) return;
                sent += w;
            }
        }
    }
}

bool Conn::fill() {
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

RawUpstream::RawUpstream(Handler handler, std::uint16_t port)
    : listener_(listenLoopback(port)), handler_(std::move(handler)) {
    // The port is read back from the socket before the accepting thread starts.
    port_ = portOf(listener_.get());
    acceptor_ = std::thread([this] { acceptLoop(); });
}

RawUpstream::~RawUpstream() {
    // The flag is set before shutdown() wakes the blocked accept, so the loop sees it and leaves.
    // Once that thread is joined no worker can be added, and the rest are joined in turn, so
    // destruction waits until each handler has returned.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
}

void RawUpstream::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        ++accepted_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] {
            // The worker owns the descriptor from here on and closes it when the handler is done.
            Conn conn{Fd(fd)};
            handler_(conn);
        });
    }
}

std::string headerValue(const std::string& head, const std::string& name) {
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t colon = line.find(':');
        // Comparing lengths first keeps the loop below within `name`. The first matching line
        // wins, and an absent header gives the same empty string as an empty value.
        if (colon == std::string::npos || colon != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i)
            if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
                same = false;
        if (!same) continue;
        std::size_t start = line.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

bool hasHeader(const std::string& head, const std::string& name) {
    // The leading line break ties the name to the start of a line, so "Type" does not match
    // "Content-Type:".
    std::string lowerHead = "\n" + head, lowerName = "\n" + name + ":";
    for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowerHead.find(lowerName) != std::string::npos;
}

std::string requestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// `headers` is inserted as it stands, so each line in it must end with its own CRLF.
bool respond(Conn& conn, int status, const std::string& headers, const std::string& body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return conn.write(text);
}

RecordingUpstream::RecordingUpstream(std::function<void()> beforeAnswer)
    : beforeAnswer_(std::move(beforeAnswer)), raw_([this](Conn& conn) { serve(conn); }) {}

void RecordingUpstream::serve(Conn& conn) {
    for (;;) {
        std::string head = conn.readHead();
        if (head.empty()) return;
        Sha256 hash;
        // The body is hashed piece by piece and not kept; the digest goes back in the answer,
        // where a test can compare it.
        conn.readBody(head, [&](std::string_view piece) { hash.update(piece); });
        std::string digest = hash.hex();
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer goes out, so whoever has received the answer finds its
            // head here.
            heads_.push_back(head);
        }
        if (beforeAnswer_) beforeAnswer_();
        if (!respond(conn, 200, "X-Body-Sha256: " + digest + "\r\n", kBody)) return;
    }
}

std::vector<std::string> RecordingUpstream::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

std::string RecordingUpstream::lastHead() const {
    std::lock_guard lock(mutex_);
    return heads_.empty() ? std::string() : heads_.back();
}

ScriptedUpstream::ScriptedUpstream(std::vector<std::string> answers)
    : answers_(std::move(answers)), raw_([this](Conn& conn) { serve(conn); }) {}

void ScriptedUpstream::serve(Conn& conn) {
    for (;;) {
        std::string head = conn.readHead();
        if (head.empty()) return;
        std::string line = requestLine(head);
        std::size_t at = line.find("?case=");
        if (at == std::string::npos) {
            respond(conn, 200, "", "fine");
            continue;
        }
        // For "GET /p?case=2 HTTP/1.1" the number ends at the space and picks the third answer. It
        // is sent raw and the connection then closes, whereas requests without a case keep it
        // open.
        conn.write(answers_.at(std::stoul(line.substr(at + 6))));
        return;
    }
}

}  // namespace relay_test
