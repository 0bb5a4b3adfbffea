// Start-up: command line, target URL, relay and gate, certificate, TLS
// listener on 127.0.0.1, then serving for the rest of the process's life.

#include "front/gate.hpp"
#include "front/target_url.hpp"
#include "identity/cert.hpp"
#include "log/log.hpp"
#include "server/listener.hpp"
#include "server/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <curl/curl.h>

#include <string>

namespace {

constexpr const char* defaultPort = "34567";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) logging::logFatal("Usage: ./proxy.exe \"<url>\" \"<token>\" [port]");
    const std::string urlText = argv[1];
    std::string token = argv[2];
    const std::string port = argc > 3 ? argv[3] : defaultPort;

    auto target = front::parseTargetUrl(urlText);
    if (!target) logging::logFatal("Parse error: " + target.error());

    curl_global_init(CURL_GLOBAL_DEFAULT);
    boost::asio::io_context io(1);
    auto relay = front::makeRelay(io.get_executor(), *target);
    auto handleRequest = front::makeHandleRequest(std::move(token), *relay);

    auto cert = identity::generateTLSCert();
    if (!cert) logging::logFatal("Cert error: " + cert.error());
    auto tls = server::makeServerTlsContext(cert->certificate.get(), cert->key.get());
    if (!tls) logging::logFatal("Cert error: " + tls.error());

    auto listener = server::listenOn(io, "127.0.0.1", port);
    if (!listener) logging::logFatal("Listen error: " + listener.error());

    boost::asio::co_spawn(io, server::serve(*listener, *tls, std::move(handleRequest)),
                          [](std::exception_ptr, boost::system::error_code ec) { logging::logFatal(ec.message()); });
    // A last resort, not a way of handling failures: every failure on a
    // request's path becomes a reply or a log line where it happens, and
    // nothing may unwind through a C library's callback. Should anything
    // still escape a completion, it is logged and serving goes on.
    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception& e) {
            logging::logLine(std::string("http: panic serving: ") + e.what() + "\n");
        }
    }
    logging::logFatal("serving stopped");
}
