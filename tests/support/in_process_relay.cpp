/*
 * Runs a TLS listener on a free loopback port and passes each exchange to one reverse proxy aimed
 * at the given upstream, all on a single io_context with one thread. The constructor sets every
 * member up before that thread starts, and the destructor joins it before dropping the acceptor
 * and proxy, so neither needs a lock. The log capture is independent of this: it swaps the
 * process's standard error for a file.
 */
#include "support/in_process_relay.hpp"

#include "front/rewrite.hpp"
#include "front/target_url.hpp"
#include "identity/cert.hpp"
#include "relay/reverse_proxy.hpp"
#include "server/listener.hpp"
#include "server/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace relay_test {

namespace asio = boost::asio;

InProcessRelay::InProcessRelay(std::uint16_t upstream, const TestCa* ca, transport::TransportSettings settings,
                               bool priorKnowledge) {
    settings.http2PriorKnowledge = priorKnowledge;
    if (ca) settings.caFile = ca->caFile().string();
    const std::string scheme = ca ? "https" : "http";
    auto cert = identity::generateTLSCert();
    require(bool(cert), "certificate");
    auto tls = server::makeServerTlsContext(cert->certificate.get(), cert->key.get());
    require(bool(tls), "server TLS");
    tls_.emplace(std::move(*tls));
    auto acceptor = server::listenOn(io_, "127.0.0.1", "0");
    require(bool(acceptor), "listen");
    acceptor_.emplace(std::move(*acceptor));
    // Port "0" let the system choose, so the real number has to be read back from the bound
    // acceptor.
    port_ = acceptor_->local_endpoint().port();
    const std::string host = "127.0.0.1:" + std::to_string(upstream);
    auto target = front::parseTargetUrl(scheme + "://" + host + "/p");
    require(bool(target), "target");
    proxy_ = std::make_unique<relay::ReverseProxy>(
        io_.get_executor(), scheme, host, [t = *target](relay::OutgoingRequest& r) { front::rewriteRequest(t, r); },
        settings);
    // This only queues the coroutine, which first runs inside io_.run(). It holds references to
    // the acceptor and TLS context and the handler holds `this`, so the object must stay in place.
    asio::co_spawn(io_,
                   server::serve(*acceptor_, *tls_,
                                 [this](const asio::ip::tcp::endpoint&, const asio::ip::tcp::endpoint&) {
                                     return [this](server::Exchange& e) { return proxy_->serve(e); };
                                 }),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

InProcessRelay::~InProcessRelay() {
    // stop() makes run() return without waiting for open connections; otherwise the join could
    // block on the accept loop.
    io_.stop();
    thread_.join();
    acceptor_.reset();
    proxy_.reset();
}

LogCapture::LogCapture() : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    require(fd >= 0 && saved_ >= 0, "log file");
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

LogCapture::~LogCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Echoed only after descriptor 2 is restored, since earlier it would land in the captured file
    // itself.
    std::cerr << text();
}

}  // namespace relay_test
