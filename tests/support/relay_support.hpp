#pragma once
// Fixtures for tests that run the relay between real peers: temporary
// folders, free ports, child processes, the relay program itself, the curl
// command line as its client, nginx as its upstream, a private CA, and a
// small raw-socket upstream for what nginx cannot show.
//
// POSIX only. Every fixture cleans up after itself, processes included.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace relay_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + " failed");
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "relay-test-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    require(out.good(), "writing " + path.string());
}

// Deterministic bytes that do not compress: a simple xorshift stream.
inline std::string patternBytes(std::size_t size, std::uint64_t seed = 88172645463325252ull) {
    std::string out(size, '\0');
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        std::string out;
        char two[3];
        for (unsigned i = 0; i < length; ++i) {
            std::snprintf(two, sizeof two, "%02x", digest[i]);
            out += two;
        }
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

inline std::string sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex();
}

inline std::string sha256OfFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256 h;
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        h.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    return h.hex();
}

// --- sockets ---

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

inline Fd listenLoopback(std::uint16_t port = 0) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    require(fd.get() >= 0, "socket");
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = loopback(port);
    require(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
    require(::listen(fd.get(), 64) == 0, "listen");
    return fd;
}

inline std::uint16_t portOf(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// A loopback port that was free a moment ago.
inline std::uint16_t freePort() {
    Fd fd = listenLoopback();
    return portOf(fd.get());
}

inline bool canConnect(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = loopback(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

inline bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (canConnect(port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// --- processes ---

struct Redirect {
    fs::path in, out, err;  // empty: inherit
    int outFd = -1;         // a pipe end for standard output, when set
    int inFd = -1;          // a pipe end for standard input, when set
};

class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        wait();
    }
    // The exit status, or 128 + signal.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// Starts `program` with `args`, the environment plus `env` (NAME=value;
// an entry "NAME=" with nothing after it removes NAME).
inline Child spawn(const fs::path& program, const std::vector<std::string>& args, const Redirect& redirect = {},
                   const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& extra : env)
            if (extra.substr(0, extra.find('=')) == name) replaced = true;
        if (!replaced) environment.push_back(entry);
    }
    for (const auto& extra : env)
        if (extra.back() != '=') environment.push_back(extra);

    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (redirect.inFd >= 0) posix_spawn_file_actions_adddup2(&actions, redirect.inFd, 0);
    else if (!redirect.in.empty()) posix_spawn_file_actions_addopen(&actions, 0, redirect.in.c_str(), O_RDONLY, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (redirect.outFd >= 0) posix_spawn_file_actions_adddup2(&actions, redirect.outFd, 1);
    else if (!redirect.out.empty())
        posix_spawn_file_actions_addopen(&actions, 1, redirect.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!redirect.err.empty())
        posix_spawn_file_actions_addopen(&actions, 2, redirect.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    require(rc == 0, "spawning " + program.string());
    return Child(pid);
}

inline fs::path findProgram(const std::string& name) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// --- sanitizer reports ---

// The text of the first sanitizer report in `log` (a program's standard
// error), or "" when there is none. In the checking build a report ends the
// program, but a test whose program died may still pass (a refused request
// looks much like a dead relay), so the log is read as well.
inline std::string sanitizerReport(const std::string& log) {
    std::size_t first = std::string::npos;
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "SUMMARY: UndefinedBehaviorSanitizer"})
        first = std::min(first, log.find(mark));
    if (first == std::string::npos) return {};
    std::size_t lineStart = log.rfind('\n', first);
    return log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 16000);
}

// A failure of the running test when `log` holds a sanitizer report.
inline void expectNoSanitizerReport(const std::string& log, const std::string& whose) {
    std::string report = sanitizerReport(log);
    if (!report.empty()) ADD_FAILURE() << "sanitizer report in the log of " << whose << ":\n" << report;
}

// --- the relay program ---

// The program under test, started as `PROXY_BIN <target> <token> <port>`
// with its log going to a file.
class Relay {
public:
    static constexpr const char* kToken = "relay-test-token";

    // `shellSetup`, when given, runs in a shell before the program (to
    // lower its limits, say).
    explicit Relay(const std::string& target, const std::vector<std::string>& env = {},
                   const std::string& token = kToken, const std::string& shellSetup = {}) {
        const char* bin = std::getenv("PROXY_BIN");
        require(bin != nullptr, "PROXY_BIN");
        port_ = freePort();
        log_ = dir_ / "relay.log";
        std::vector<std::string> args{target, token, std::to_string(port_)};
        if (shellSetup.empty()) {
            child_ = spawn(bin, args, Redirect{{}, {}, log_}, env);
        } else {
            std::vector<std::string> all{"-c", shellSetup + "; exec \"$0\" \"$@\"", bin};
            all.insert(all.end(), args.begin(), args.end());
            child_ = spawn("/bin/sh", all, Redirect{{}, {}, log_}, env);
        }
        require(waitForPort(port_), "relay start-up");
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() {
        child_.stop();
        expectNoSanitizerReport(log(), "the relay");
    }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string log() const { return readFile(log_); }
    // The log once it holds `text` (a line may follow the event that the
    // test saw first), or as it is after `limit`.
    std::string logWith(const std::string& text, std::chrono::milliseconds limit = 5s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        std::string text_ = log();
        while (text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            text_ = log();
        }
        return text_;
    }

private:
    TempDir dir_;
    fs::path log_;
    std::uint16_t port_ = 0;
    Child child_;
};

// --- the curl command line as the client ---

struct CurlResult {
    int exitCode = -1;
    std::string body;     // standard output
    std::string headers;  // the received heads (-D)
    std::string trace;    // standard error (-v)
};

// A copy of a program under a name the relay's client check accepts.
inline fs::path clientCopy(const std::string& program, const fs::path& dir) {
    fs::path from = findProgram(program);
    require(!from.empty(), "finding " + program);
    fs::path to = dir / ("quorvantelix-" + program);
    if (!fs::exists(to)) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all);
    }
    return to;
}

class CurlClient {
public:
    CurlClient() : program_(clientCopy("curl", dir_.path())) {}
    const fs::path& program() const { return program_; }
    const fs::path& dir() const { return dir_.path(); }

    // Runs curl with -sS -k -D, the access token, and `args`.
    CurlResult run(const std::vector<std::string>& args, bool withToken = true) const {
        fs::path out = dir_ / "out", headers = dir_ / "headers", err = dir_ / "err";
        std::vector<std::string> all{"-sS", "-k", "-D", headers.string()};
        if (withToken) {
            all.push_back("-H");
            all.push_back(std::string("X-Asset-Tag: ") + Relay::kToken);
        }
        all.insert(all.end(), args.begin(), args.end());
        Child child = spawn(program_, all, Redirect{{}, out, err});
        CurlResult result;
        result.exitCode = child.wait();
        result.body = readFile(out);
        result.headers = readFile(headers);
        result.trace = readFile(err);
        return result;
    }

private:
    TempDir dir_;
    fs::path program_;
};

// The status of the last head in curl's -D output.
inline int lastStatus(const std::string& headers) {
    int status = 0;
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("HTTP/", 0) == 0) status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    return status;
}

// --- a private CA and a server certificate for 127.0.0.1 and localhost ---

class TestCa {
public:
    TestCa() {
        auto openssl = findProgram("openssl");
        require(!openssl.empty(), "finding openssl");
        run(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Relay Test CA",
                      "-keyout", (dir_ / "ca.key").string(), "-out", caFile().string()});
        writeFile(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        run(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                      keyFile().string(), "-out", (dir_ / "server.csr").string()});
        run(openssl, {"x509", "-req", "-in", (dir_ / "server.csr").string(), "-CA", caFile().string(), "-CAkey",
                      (dir_ / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile",
                      (dir_ / "ext.cnf").string(), "-out", certFile().string()});
    }
    fs::path caFile() const { return dir_ / "ca.pem"; }
    fs::path certFile() const { return dir_ / "server.pem"; }
    fs::path keyFile() const { return dir_ / "server.key"; }

private:
    void run(const fs::path& program, const std::vector<std::string>& args) {
        Child child = spawn(program, args, Redirect{{}, dir_ / "openssl.out", dir_ / "openssl.err"});
        require(child.wait() == 0, "openssl " + args.front());
    }
    TempDir dir_;
};

// --- nginx as the upstream ---

// nginx on a free loopback port, serving `root`; `serverExtra` is added to
// the server block (e.g. TLS or auth_basic), `listenExtra` to its listen
// line ("ssl http2"). The access log records the protocol and connection.
class Nginx {
public:
    Nginx(const fs::path& root, const std::string& listenExtra = "", const std::string& serverExtra = "") {
        // nginx's workers drop to an unprivileged user: they must be able to
        // read what they serve.
        auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
        fs::permissions(root, readable);
        for (const auto& entry : fs::recursive_directory_iterator(root))
            fs::permissions(entry.path(), readable, fs::perm_options::add);
        fs::permissions(dir_.path(), readable);  // for the workers' temporary files
        port_ = freePort();
        fs::path p = dir_.path();
        std::string conf =
            "daemon off;\nworker_processes 1;\npid " + (p / "nginx.pid").string() + ";\n" +
            "error_log " + (p / "error.log").string() + ";\n" +
            "events { worker_connections 256; }\n"
            "http {\n"
            "  log_format relay '$request|$server_protocol|$connection|$status|$remote_user|$http_authorization';\n"
            "  access_log " + (p / "access.log").string() + " relay;\n"
            "  client_body_temp_path " + (p / "body").string() + ";\n"
            "  proxy_temp_path " + (p / "proxy").string() + ";\n"
            "  fastcgi_temp_path " + (p / "fastcgi").string() + ";\n"
            "  uwsgi_temp_path " + (p / "uwsgi").string() + ";\n"
            "  scgi_temp_path " + (p / "scgi").string() + ";\n"
            "  keepalive_requests 1000;\n"
            "  client_max_body_size 0;\n"
            "  server {\n"
            "    listen 127.0.0.1:" + std::to_string(port_) + " " + listenExtra + ";\n"
            "    root " + root.string() + ";\n" + serverExtra +
            "  }\n}\n";
        writeFile(p / "nginx.conf", conf);
        auto nginx = findProgram("nginx");
        require(!nginx.empty(), "finding nginx");
        child_ = spawn(nginx, {"-p", p.string(), "-c", (p / "nginx.conf").string()},
                       Redirect{{}, p / "stdout", p / "stderr"});
        require(waitForPort(port_), "nginx start-up: " + readFile(p / "stderr") + readFile(p / "error.log"));
    }
    std::uint16_t port() const { return port_; }
    const fs::path& dir() const { return dir_.path(); }
    std::string accessLog() const { return readFile(dir_ / "access.log"); }
    // The access log once it holds `text` (nginx may log a request just
    // after its answer went out), or as it is after `limit`.
    std::string accessLogWith(const std::string& text, std::chrono::milliseconds limit = 5s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        std::string log = accessLog();
        while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            log = accessLog();
        }
        return log;
    }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    Child child_;
};

// --- a raw upstream ---

// One accepted connection of RawUpstream, read and written in plain bytes.
class Conn {
public:
    explicit Conn(Fd fd) : fd_(std::move(fd)) {}

    // The request head up to and including the empty line; "" at the end.
    std::string readHead() {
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
    // Exactly `n` bytes, or fewer when the peer closes.
    std::string readExact(std::size_t n) {
        while (pending_.size() < n && fill()) {
        }
        std::string out = pending_.substr(0, n);
        pending_.erase(0, out.size());
        return out;
    }
    std::string readLine() {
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
    // Some bytes as they come; "" once the peer closed.
    std::string readSome() {
        if (pending_.empty() && !fill()) return {};
        return std::exchange(pending_, {});
    }
    // The body of a request with this head: Content-Length or chunked,
    // passed piece by piece to `sink`.
    void readBody(const std::string& head, const std::function<void(std::string_view)>& sink) {
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            for (;;) {
                // A peer that breaks off (or garbles a size) ends the body.
                std::string line = readLine();
                std::size_t size = 0;
                try {
                    size = std::stoul(line, nullptr, 16);
                } catch (const std::exception&) {
                    return;
                }
                if (size == 0) {
                    while (!readLine().empty()) {
                    }
                    return;
                }
                sink(readExact(size));
                readLine();
            }
        }
        std::size_t at = lower.find("content-length:");
        if (at == std::string::npos) return;
        std::size_t left = std::stoul(lower.substr(at + 15));
        while (left > 0) {
            if (pending_.empty() && !fill()) return;
            std::size_t n = std::min(left, pending_.size());
            sink(std::string_view(pending_).substr(0, n));
            pending_.erase(0, n);
            left -= n;
        }
    }
    bool write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Whether the peer closed within `limit` (reads and drops what comes).
    bool waitClosed(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buffer[4096];
                if (::recv(fd_.get(), buffer, sizeof buffer, 0) <= 0) return true;
            }
        }
        return false;
    }
    void close() { fd_.reset(); }

private:
    bool fill() {
        char buffer[65536];
        ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    Fd fd_;
    std::string pending_;
};

// A loopback server that runs `handler` on a thread of its own for each
// connection; counts the connections accepted.
class RawUpstream {
public:
    using Handler = std::function<void(Conn&)>;

    explicit RawUpstream(Handler handler, std::uint16_t port = 0)
        : listener_(listenLoopback(port)), handler_(std::move(handler)) {
        port_ = portOf(listener_.get());
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~RawUpstream() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : workers_) t.join();
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return accepted_; }

private:
    void acceptLoop() {
        while (!stopping_) {
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            ++accepted_;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] {
                Conn conn{Fd(fd)};
                handler_(conn);
            });
        }
    }
    Fd listener_;
    Handler handler_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A header's value in a raw head ("" when absent); names compare without case.
inline std::string headerValue(const std::string& head, const std::string& name) {
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t colon = line.find(':');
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

inline bool hasHeader(const std::string& head, const std::string& name) {
    std::string lowerHead = "\n" + head, lowerName = "\n" + name + ":";
    for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowerHead.find(lowerName) != std::string::npos;
}

inline std::string requestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

}  // namespace relay_test

namespace relay_test {

// Sends a complete answer on `conn`.
inline bool respond(Conn& conn, int status, const std::string& headers, const std::string& body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return conn.write(text);
}

// An upstream that answers every request on a kept-alive connection with
// 200 "ok", keeping each request head and the SHA-256 of each body.
class RecordingUpstream {
public:
    RecordingUpstream()
        : raw_([this](Conn& conn) {
              for (;;) {
                  std::string head = conn.readHead();
                  if (head.empty()) return;
                  Sha256 hash;
                  conn.readBody(head, [&](std::string_view piece) { hash.update(piece); });
                  std::string digest = hash.hex();
                  {
                      std::lock_guard lock(mutex_);
                      heads_.push_back(head);
                  }
                  if (!respond(conn, 200, "X-Body-Sha256: " + digest + "\r\n", "ok")) return;
              }
          }) {}
    std::uint16_t port() const { return raw_.port(); }
    int connections() const { return raw_.connections(); }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    std::string lastHead() const {
        std::lock_guard lock(mutex_);
        return heads_.empty() ? std::string() : heads_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    RawUpstream raw_;
};

// A pipe whose ends close themselves.
struct Pipe {
    Pipe() {
        int fds[2];
        require(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
        read = Fd(fds[0]);
        write = Fd(fds[1]);
    }
    Fd read, write;
};

// Reads from `fd` until `text` has been seen or `limit` passed; returns all
// that was read.
inline std::string readUntil(int fd, const std::string& text, std::chrono::milliseconds limit = 10s) {
    std::string seen;
    auto end = std::chrono::steady_clock::now() + limit;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
}

// --- a raw TLS client ---

// A TLS connection to the relay from this very process, for requests written
// byte for byte and answers read as they come. The process check admits it
// only from a test binary whose file name carries the word.
class TlsClient {
public:
    explicit TlsClient(std::uint16_t port)
        : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa = loopback(port);
        require(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "connect");
        // A relay that stops answering fails the test instead of hanging it.
        timeval limit{10, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_.get());
        require(SSL_connect(ssl_.get()) == 1, "TLS handshake");
    }
    bool send(std::string_view data) {
        while (!data.empty()) {
            int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // What arrives until `text` has been seen, the server closes, or `limit`
    // passes.
    std::string readUntil(const std::string& text, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (received_.find(text) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < end) {
            if (SSL_pending(ssl_.get()) == 0) {
                pollfd p{fd_.get(), POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
            }
            char buffer[16384];
            int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return received_;
    }
    // Everything until the server closes (or `limit`).
    std::string readAll(std::chrono::milliseconds limit = 10s) { return readUntil(std::string(1, '\0') + "never", limit); }
    bool closed() const { return closed_; }
    // Takes what has been received so far.
    std::string take() { return std::exchange(received_, {}); }
    // Ends the connection the way a client that quits does: no close_notify.
    void drop() { fd_.reset(); }
    // Ends it the way a client that closes properly does: close_notify, then
    // the connection's end.
    void close() {
        SSL_shutdown(ssl_.get());
        fd_.reset();
    }

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
    Fd fd_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
    std::string received_;
    bool closed_ = false;
};

// The status code of the first answer in `text`; 0 when there is none.
inline int statusOf(const std::string& text) {
    if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return 0;
    return std::atoi(text.substr(9, 3).c_str());
}

}  // namespace relay_test
