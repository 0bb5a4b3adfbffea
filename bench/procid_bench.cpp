// Cost of the client process check on Linux.
//
// Usage:
//   procid_bench [extra-processes=500] [descriptors-each=20] [requests=1000]
//       Cost per request with a crowd of extra processes each holding
//       descriptors (every descriptor on the system makes a walk of /proc
//       longer), and the event loop's responsiveness while slow walks run.
//   procid_bench keepalive [requests=10000]
//       Keep-alive requests on one admitted connection, nothing else: run it
//       under `strace -f -c` with two request counts and compare the counts
//       to get the system calls of one request.
//   procid_bench held [sockets=5000] [connections=50]
//       New connections from an admitted client process that already holds
//       `sockets` sockets.
//   procid_bench idle [sockets=5000] [connections=50]
//       New connections while another process holds `sockets` idle sockets:
//       from an admitted process that has connected before, and from fresh
//       processes.

#include "procid/check.hpp"
#include "support/client_processes.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/procid_connections.hpp"
#include "support/sockets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace relay_test;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Children that do nothing but hold `descriptors` open descriptors: half
// Unix socket ends, half /dev/null. They die with the benchmark.
std::vector<Child> startCrowd(int processes, int descriptors) {
    Pipe ready;
    std::vector<Child> crowd;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        require(pid >= 0, "fork");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ready.read.reset();
            for (int held = 0; held + 1 < descriptors; held += 2) {
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(1);
            }
            if (descriptors % 2 == 1) ::open("/dev/null", O_RDONLY);
            (void)!::write(ready.write.get(), "r", 1);
            for (;;) ::pause();
        }
        crowd.emplace_back(pid);
    }
    ready.write.reset();
    char byte;
    for (int i = 0; i < processes; ++i) require(::read(ready.read.get(), &byte, 1) == 1, "crowd start");
    return crowd;
}

struct SystemSize {
    int processes = 0;
    long descriptors = 0;
};

SystemSize systemSize() {
    SystemSize size;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        ++size.processes;
        for (auto it = fs::directory_iterator(entry.path() / "fd", error); !error && it != fs::directory_iterator();
             it.increment(error))
            ++size.descriptors;
        error.clear();
    }
    return size;
}

void printSystemSize(const char* what) {
    const SystemSize size = systemSize();
    std::printf("%s; system: %d processes, %ld descriptors\n", what, size.processes, size.descriptors);
}

// Room for thousands of sockets in this process and in the clients it starts.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// One accepted connection and its process check, as the server keeps them.
class Checked {
public:
    Checked(Fd server, const procid::Connection& connection)
        : server_(std::move(server)),
          check_(std::make_unique<procid::ClientCheck>(asioEndpoint(connection.client),
                                                       asioEndpoint(connection.server))) {}

    asio::awaitable<bool> admits() { return check_->admits(); }

private:
    Fd server_;
    std::unique_ptr<procid::ClientCheck> check_;
};

Checked acceptChecked(int listener) {
    auto [fd, connection] = acceptOne(listener);
    return Checked(std::move(fd), connection);
}

asio::awaitable<double> timedCheck(Checked& checked, bool expected) {
    const auto start = Clock::now();
    const bool admitted = co_await checked.admits();
    const double micros = Micros(Clock::now() - start).count();
    if (admitted != expected) std::fprintf(stderr, "unexpected verdict: %s\n", admitted ? "admitted" : "refused");
    co_return micros;
}

struct Summary {
    double median = 0, p99 = 0, max = 0;
};

Summary summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return {};
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
    return {at(0.5), at(0.99), samples.back()};
}

void printSummary(const char* what, const std::vector<double>& samples) {
    const Summary s = summarize(samples);
    std::printf("%s: median %.1f us, p99 %.1f us, max %.1f us (%zu)\n", what, s.median, s.p99, s.max, samples.size());
}

void runLoop(std::function<asio::awaitable<void>()> body) {
    asio::io_context io;
    asio::co_spawn(io, std::move(body), asio::detached);
    io.run();
}

// --- Requests under a crowd of processes ------------------------------------

struct Loop {
    Summary checks;
    Summary lateness;
    std::size_t rounds = 0;
};

// Every millisecond: one check on `checked`, and how late the timer fired.
// Runs `rounds` times, or while *running holds.
asio::awaitable<Loop> timerLoop(asio::any_io_executor executor, Checked& checked, std::size_t rounds,
                                const bool* running = nullptr) {
    std::vector<double> checks, lateness;
    asio::steady_timer timer(executor);
    while (running ? *running : checks.size() < rounds) {
        const auto due = Clock::now() + std::chrono::milliseconds(1);
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        lateness.push_back(Micros(Clock::now() - due).count());
        checks.push_back(co_await timedCheck(checked, true));
    }
    co_return Loop{summarize(checks), summarize(lateness), checks.size()};
}

asio::awaitable<void> crowdRun(int requests, Checked& keepAlive, Checked& newFromKnown, std::vector<Checked>& refused) {
    const double cold = co_await timedCheck(keepAlive, true);
    std::vector<double> warm;
    for (int i = 0; i < requests; ++i) warm.push_back(co_await timedCheck(keepAlive, true));
    const double known = co_await timedCheck(newFromKnown, true);
    std::vector<double> walks;
    for (int i = 0; i < 20; ++i) walks.push_back(co_await timedCheck(refused[i], false));

    printSummary("keep-alive request, verified remembered holder", warm);
    std::printf("first request of a connection from an unknown process (walk of /proc): %.2f ms\n", cold / 1000);
    std::printf("first request of a new connection from a recently admitted process: %.1f us\n", known);
    const Summary r = summarize(walks);
    std::printf("refused request: median %.2f ms, max %.2f ms\n", r.median / 1000, r.max / 1000);

    // Slow walks for one connection on the worker pool, while another
    // connection's requests and a 1 ms timer go on on this event loop. The
    // same loop without the walks first, as the baseline. The walks come
    // from new refused connections, as they would from a client that keeps
    // reconnecting: a connection refused once may be refused at once later.
    auto executor = co_await asio::this_coro::executor;
    const Loop quiet = co_await timerLoop(executor, keepAlive, 1000);
    std::printf(
        "baseline, no walks: keep-alive checks median %.1f us, p99 %.1f us, max %.1f us; "
        "1 ms timer late by median %.1f us, p99 %.1f us, max %.1f us\n",
        quiet.checks.median, quiet.checks.p99, quiet.checks.max, quiet.lateness.median, quiet.lateness.p99,
        quiet.lateness.max);
    bool walking = true;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
            for (int i = 20; i < 40; ++i) co_await timedCheck(refused[i], false);
            walking = false;
        },
        asio::detached);
    const Loop busy = co_await timerLoop(executor, keepAlive, 0, &walking);
    std::printf(
        "during 20 refused walks: keep-alive checks on another connection median %.1f us, p99 %.1f us, "
        "max %.1f us (%zu requests); 1 ms timer late by median %.1f us, p99 %.1f us, max %.1f us\n",
        busy.checks.median, busy.checks.p99, busy.checks.max, busy.rounds, busy.lateness.median, busy.lateness.p99,
        busy.lateness.max);
}

int crowdBench(int processes, int descriptors, int requests) {
    // The crowd is forked before any thread exists.
    std::vector<Child> crowd = startCrowd(processes, descriptors);

    TempDir dir;
    Fd listener = listenLoopback();
    const std::uint16_t port = portOf(listener.get());
    // The clients start last, so they have the newest pids: a walk of /proc
    // finds them near its end.
    Fd first = connectLoopback(port, {.inheritable = true});
    Fd second = connectLoopback(port, {.inheritable = true});
    Child admitted = startHolder(copyProgram(findProgram("sleep"), dir.path() / "quorvantelix-bench-client"));
    first.reset();
    second.reset();
    Checked keepAlive = acceptChecked(listener.get());
    Checked newFromKnown = acceptChecked(listener.get());
    std::vector<Fd> refusedClients;
    for (int i = 0; i < 40; ++i) refusedClients.push_back(connectLoopback(port, {.inheritable = true}));
    Child plain = startHolder(copyProgram(findProgram("sleep"), dir.path() / "bench-client"));
    refusedClients.clear();
    std::vector<Checked> refused;
    for (int i = 0; i < 40; ++i) refused.push_back(acceptChecked(listener.get()));

    std::printf("crowd: %d extra processes x %d descriptors", processes, descriptors);
    printSystemSize("");
    runLoop([&]() { return crowdRun(requests, keepAlive, newFromKnown, refused); });
    return 0;
}

// --- Keep-alive requests alone ------------------------------------------------

int keepAliveBench(int requests) {
    TempDir dir;
    Fd listener = listenLoopback();
    Child admitted = holdingConnection(copyProgram(findProgram("sleep"), dir.path() / "quorvantelix-bench-client"),
                                       portOf(listener.get()));
    Checked checked = acceptChecked(listener.get());
    runLoop([&]() -> asio::awaitable<void> {
        const double first = co_await timedCheck(checked, true);
        std::vector<double> samples;
        for (int i = 0; i < requests; ++i) samples.push_back(co_await timedCheck(checked, true));
        std::printf("first request: %.1f us\n", first);
        printSummary("keep-alive request", samples);
    });
    return 0;
}

// --- A client program that opens connections on demand ----------------------

// Runs in a copy of this program under an admitted name. Holds `hold`
// sockets (Unix socket pairs), then answers commands on standard input, one
// byte each, with one byte on standard output once done:
//   c  connect once more to 127.0.0.1:port and keep the connection
//   r  close the oldest connection first (its descriptor number is then the
//      lowest free one, so the next connection reuses it), then connect
int clientMain(std::uint16_t port, int hold) {
    for (int held = 0; held + 1 < hold; held += 2) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    }
    std::deque<Fd> connections;
    char command;
    if (::write(STDOUT_FILENO, "r", 1) != 1) return 1;
    while (::read(STDIN_FILENO, &command, 1) == 1) {
        if (command == 'r' && !connections.empty()) connections.pop_front();
        connections.push_back(connectLoopback(port, {.inheritable = true}));
        if (::write(STDOUT_FILENO, "k", 1) != 1) return 1;
    }
    return 0;
}

// The far side of clientMain.
class ClientApp {
public:
    ClientApp(const fs::path& exe, std::uint16_t port, int hold) {
        child_ = spawn(exe, {"--client", std::to_string(port), std::to_string(hold)},
                       pipeEnds(commands_.read.get(), answers_.write.get()));
        commands_.read.reset();
        answers_.write.reset();
        answer();
    }
    pid_t pid() const { return child_.pid(); }
    void connect(bool reuseOldest = false) {
        require(::write(commands_.write.get(), reuseOldest ? "r" : "c", 1) == 1, "command");
        answer();
    }

private:
    void answer() {
        char byte;
        require(::read(answers_.read.get(), &byte, 1) == 1, "client program answer");
    }

    Pipe commands_;
    Pipe answers_;
    Child child_;
};

fs::path selfCopy(const fs::path& to) { return copyProgram(fs::read_symlink("/proc/self/exe"), to); }

// --- New connections from a client holding many sockets ---------------------

int heldBench(int sockets, int connections) {
    TempDir dir;
    Fd listener = listenLoopback();
    ClientApp app(selfCopy(dir.path() / "quorvantelix-bench-app"), portOf(listener.get()), sockets);
    std::printf("client holding %d sockets", sockets);
    printSystemSize("");
    runLoop([&]() -> asio::awaitable<void> {
        // The first connection makes the client a known, admitted process.
        app.connect();
        std::deque<Checked> open;
        open.push_back(acceptChecked(listener.get()));
        std::printf("first connection of the client: %.1f us\n", co_await timedCheck(open.back(), true));

        std::vector<double> fresh, keepAlive, reused;
        for (int i = 0; i < connections; ++i) {
            app.connect();
            open.push_back(acceptChecked(listener.get()));
            fresh.push_back(co_await timedCheck(open.back(), true));
            keepAlive.push_back(co_await timedCheck(open.back(), true));
        }
        // The server ends the oldest connection, the client closes its end
        // and opens a new one, which gets the same descriptor number.
        for (int i = 0; i < connections; ++i) {
            open.pop_front();
            app.connect(/*reuseOldest=*/true);
            open.push_back(acceptChecked(listener.get()));
            reused.push_back(co_await timedCheck(open.back(), true));
        }
        printSummary("new connection, first request (new descriptor number)", fresh);
        printSummary("new connection, first request (descriptor number of a closed connection)", reused);
        printSummary("second request on those connections", keepAlive);
    });
    return 0;
}

// --- New connections with many idle sockets elsewhere -----------------------

int idleBench(int sockets, int connections) {
    // Forked before any thread exists.
    std::vector<Child> crowd = startCrowd(1, sockets);
    TempDir dir;
    Fd listener = listenLoopback();
    ClientApp app(selfCopy(dir.path() / "quorvantelix-bench-app"), portOf(listener.get()), 0);
    const fs::path admittedSleep = copyProgram(findProgram("sleep"), dir.path() / "quorvantelix-bench-client");
    const fs::path plainSleep = copyProgram(findProgram("sleep"), dir.path() / "bench-client");
    std::printf("another process holding %d idle sockets", sockets);
    printSystemSize("");
    runLoop([&]() -> asio::awaitable<void> {
        app.connect();
        std::deque<Checked> open;
        open.push_back(acceptChecked(listener.get()));
        std::printf("first connection of the client program: %.1f us\n", co_await timedCheck(open.back(), true));
        std::vector<double> known, freshAdmitted, freshRefused;
        for (int i = 0; i < connections; ++i) {
            app.connect();
            open.push_back(acceptChecked(listener.get()));
            known.push_back(co_await timedCheck(open.back(), true));
        }
        // A new process each time: nothing is known about it.
        for (int i = 0; i < std::min(connections, 20); ++i) {
            for (const bool admitted : {true, false}) {
                Child holder = holdingConnection(admitted ? admittedSleep : plainSleep, portOf(listener.get()));
                Checked checked = acceptChecked(listener.get());
                (admitted ? freshAdmitted : freshRefused).push_back(co_await timedCheck(checked, admitted));
            }
        }
        printSummary("new connection from the client program that connected before", known);
        printSummary("new connection from a new admitted process", freshAdmitted);
        printSummary("new connection from a new refused process", freshRefused);
    });
    return 0;
}

int number(int argc, char** argv, int index, int fallback) { return argc > index ? std::atoi(argv[index]) : fallback; }

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--client" && argc > 3)
        return clientMain(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
    if (findProgram("sleep").empty()) {
        std::fprintf(stderr, "no sleep program\n");
        return 1;
    }
    raiseDescriptorLimit();
    if (mode == "keepalive") return keepAliveBench(number(argc, argv, 2, 10000));
    if (mode == "held") return heldBench(number(argc, argv, 2, 5000), number(argc, argv, 3, 50));
    if (mode == "idle") return idleBench(number(argc, argv, 2, 5000), number(argc, argv, 3, 50));
    return crowdBench(number(argc, argv, 1, 500), number(argc, argv, 2, 20), number(argc, argv, 3, 1000));
}
