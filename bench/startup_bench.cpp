// Start-up of the relay beside the one step of it known to be slow, the
// RSA-2048 key generation, so that bench/compare.sh can put the two side by
// side in the same run.
//
//   startup_bench keygen N
//       N RSA-2048 key generations through the library call the relay makes
//       at start-up; one line per run: "keygen_ms 12.345".
//   startup_bench start PORT TOKEN PATH PROGRAM [ARGS...]
//       runs PROGRAM ARGS..., waits for its listener on 127.0.0.1:PORT, sends
//       GET PATH with X-Asset-Tag: TOKEN over TLS and times from just before
//       the exec to the answer's status line; prints "startup_ms 45.678" and
//       stops the program. The relay admits only clients of certain names:
//       run a copy of this program named accordingly.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct SslCtxDeleter {
    void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslDeleter {
    void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};

int keygen(int runs) {
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
        double ms = millisecondsSince(start);
        if (!key) fail("RSA key generation failed");
        std::printf("keygen_ms %.3f\n", ms);
    }
    return 0;
}

// The child dies with us, so that an interrupted benchmark leaves no relay behind.
pid_t launch(char** argv) {
    pid_t pid = ::fork();
    if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execv(argv[0], argv);
        std::fprintf(stderr, "startup_bench: exec %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    return pid;
}

std::optional<Fd> tryConnect(unsigned short port) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return sock;
    if (errno != ECONNREFUSED) fail(std::string("connect: ") + std::strerror(errno));
    return std::nullopt;
}

// Polls for the listener every 200 µs: a refused connect on loopback costs
// a few microseconds, so the polling adds little to what is measured.
Fd awaitListener(unsigned short port, pid_t child) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        if (auto sock = tryConnect(port)) return std::move(*sock);
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) fail("the program ended before it listened");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    fail("the program did not listen within 30 s");
}

// One request over TLS; returns the status code of the answer.
int firstAnswer(int fd, const std::string& token, const std::string& path) {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) fail("SSL_CTX_new failed");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // the relay's certificate is fresh each start
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) fail("SSL_new failed");
    if (SSL_connect(ssl.get()) != 1) fail("TLS handshake failed");
    std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Asset-Tag: " + token + "\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) fail("TLS write failed");
    std::string head;
    char buffer[4096];
    while (head.find("\r\n") == std::string::npos) {
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) fail("the connection ended before an answer");
        head.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    if (std::sscanf(head.c_str(), "HTTP/%*s %d", &status) != 1) fail("no status line in the answer");
    return status;
}

int start(unsigned short port, const std::string& token, const std::string& path, char** program) {
    auto begin = Clock::now();
    pid_t child = launch(program);
    int status = 0;
    {
        Fd sock = awaitListener(port, child);
        status = firstAnswer(sock.fd, token, path);
    }
    double ms = millisecondsSince(begin);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    if (status != 200) fail("the first answer was " + std::to_string(status) + ", not 200");
    std::printf("startup_ms %.3f\n", ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "keygen" && argc == 3) return keygen(std::atoi(argv[2]));
    if (mode == "start" && argc >= 6)
        return start(static_cast<unsigned short>(std::atoi(argv[2])), argv[3], argv[4], argv + 5);
    std::fprintf(stderr, "usage: %s keygen N | start PORT TOKEN PATH PROGRAM [ARGS...]\n", argv[0]);
    return 2;
}
