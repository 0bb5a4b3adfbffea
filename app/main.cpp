// Start-up: command line, target URL, relay and gate, certificate, TLS
// listener on 127.0.0.1, then serving for the rest of the process's life.

#include "front/gate.hpp"
#include "front/target_url.hpp"
#include "identity/cert.hpp"
#include "io/error_text.hpp"
#include "log/log.hpp"
#include "server/listener.hpp"
#include "server/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#endif

namespace {

constexpr const char* defaultPort = "34567";

#ifdef _WIN32
struct LocalFreeDeleter {
    void operator()(wchar_t** p) const noexcept { LocalFree(p); }
};

std::string utf8(const wchar_t* text) {
    // An unpaired surrogate becomes U+FFFD.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminator
    return out;
}
#endif

// The arguments, program name first, as UTF-8. Windows hands main() its
// arguments converted to the ANSI code page, where whatever the code page
// lacks becomes a look-alike or '?' (a token "k", U+1F511, "y" arrives as
// "k??y"); the command line itself is UTF-16 and is read from there.
std::vector<std::string> arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
    int count = 0;
    std::unique_ptr<wchar_t*, LocalFreeDeleter> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    if (!wide)
        logging::logFatal("Command line error: " +
                          io::errorText({static_cast<int>(GetLastError()), boost::system::system_category()}));
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(utf8(wide.get()[i]));
    return args;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    // A write to a pipe without a reader (a launcher that closed its end of
    // our standard error) fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const std::vector<std::string> args = arguments(argc, argv);
    if (args.size() < 3) logging::logFatal("Usage: ./proxy.exe \"<url>\" \"<token>\" [port]");
    const std::string& urlText = args[1];
    std::string token = args[2];
    const std::string port = args.size() > 3 ? args[3] : defaultPort;

    auto target = front::parseTargetUrl(urlText);
    if (!target) logging::logFatal("Parse error: " + target.error());

    boost::asio::io_context io(1);
    auto relay = front::makeRelay(io.get_executor(), *target);
    auto connectionHandlers = front::makeConnectionHandlers(std::move(token), *relay);

    auto cert = identity::generateTLSCert();
    if (!cert) logging::logFatal("Cert error: " + cert.error());
    auto tls = server::makeServerTlsContext(cert->certificate.get(), cert->key.get());
    if (!tls) logging::logFatal("Cert error: " + tls.error());

    auto listener = server::listenOn(io, "127.0.0.1", port);
    if (!listener) logging::logFatal("Listen error: " + listener.error());

    boost::asio::co_spawn(
        io, server::serve(*listener, *tls, std::move(connectionHandlers)),
        [](std::exception_ptr, boost::system::error_code ec) { logging::logFatal(io::errorText(ec)); });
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
