// Cost of the client process check on Linux, per request, with a crowd of
// extra processes each holding descriptors (every descriptor on the system
// makes a walk of /proc longer), and the event loop's responsiveness while
// slow walks run.
//
// Usage: procid_bench [extra-processes=500] [descriptors-each=20] [requests=1000]

#include "procid/check.hpp"
#include "tests/procid_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace procid_test;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Children that do nothing but hold `descriptors` open descriptors: half
// Unix socket ends, half /dev/null. They die with the benchmark.
std::vector<Child> startCrowd(int processes, int descriptors) {
    int ready[2];
    require(::pipe(ready) == 0, "pipe");
    std::vector<Child> crowd;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        require(pid >= 0, "fork");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            for (int held = 0; held + 1 < descriptors; held += 2) {
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
                    ::_exit(1);
            }
            if (descriptors % 2 == 1)
                ::open("/dev/null", O_RDONLY);
            (void)!::write(ready[1], "r", 1);
            for (;;)
                ::pause();
        }
        crowd.emplace_back(pid);
    }
    ::close(ready[1]);
    char byte;
    for (int i = 0; i < processes; ++i)
        require(::read(ready[0], &byte, 1) == 1, "crowd start");
    ::close(ready[0]);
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
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        ++size.processes;
        for (auto it = fs::directory_iterator(entry.path() / "fd", error); !error && it != fs::directory_iterator();
             it.increment(error))
            ++size.descriptors;
        error.clear();
    }
    return size;
}

asio::ip::tcp::endpoint asioEndpoint(const procid::Endpoint4& endpoint) {
    return {asio::ip::make_address_v4(endpoint.address), endpoint.port};
}

// One connection as the request gate sees it.
struct Conn {
    asio::ip::tcp::endpoint remote;
    asio::ip::tcp::endpoint local;
};

Conn asConn(const procid::Connection& connection) {
    return {asioEndpoint(connection.client), asioEndpoint(connection.server)};
}

asio::awaitable<double> timedCheck(const Conn& conn, bool expected) {
    const auto start = Clock::now();
    const bool admitted = co_await procid::checkClientProcess(conn.remote, conn.local);
    const double micros = Micros(Clock::now() - start).count();
    if (admitted != expected)
        std::fprintf(stderr, "unexpected verdict: %s\n", admitted ? "admitted" : "refused");
    co_return micros;
}

struct Summary {
    double median = 0, p99 = 0, max = 0;
};

Summary summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty())
        return {};
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
    return {at(0.5), at(0.99), samples.back()};
}

struct Loop {
    Summary checks;
    Summary lateness;
    std::size_t rounds = 0;
};

// Every millisecond: one check on `conn`, and how late the timer fired.
// Runs `rounds` times, or while *running holds.
asio::awaitable<Loop> timerLoop(asio::any_io_executor executor, Conn conn, std::size_t rounds,
                                const bool* running = nullptr) {
    std::vector<double> checks, lateness;
    asio::steady_timer timer(executor);
    while (running ? *running : checks.size() < rounds) {
        const auto due = Clock::now() + std::chrono::milliseconds(1);
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        lateness.push_back(Micros(Clock::now() - due).count());
        checks.push_back(co_await timedCheck(conn, true));
    }
    co_return Loop{summarize(checks), summarize(lateness), checks.size()};
}

asio::awaitable<void> run(int requests, Conn keepAlive, Conn newFromKnown, Conn refused) {
    const double cold = co_await timedCheck(keepAlive, true);
    std::vector<double> warm;
    for (int i = 0; i < requests; ++i)
        warm.push_back(co_await timedCheck(keepAlive, true));
    const double known = co_await timedCheck(newFromKnown, true);
    std::vector<double> walks;
    for (int i = 0; i < 20; ++i)
        walks.push_back(co_await timedCheck(refused, false));

    const Summary w = summarize(warm);
    std::printf("keep-alive request, verified remembered holder: median %.1f us, p99 %.1f us, max %.1f us (%d requests)\n",
                w.median, w.p99, w.max, requests);
    std::printf("first request of a connection from an unknown process (walk of /proc): %.2f ms\n", cold / 1000);
    std::printf("first request of a new connection from a recently admitted process: %.1f us\n", known);
    const Summary r = summarize(walks);
    std::printf("refused request (every refusal walks /proc): median %.2f ms, max %.2f ms\n", r.median / 1000,
                r.max / 1000);

    // Slow walks for one connection on the worker pool, while another
    // connection's requests and a 1 ms timer go on on this event loop. The
    // same loop without the walks first, as the baseline.
    auto executor = co_await asio::this_coro::executor;
    const Loop quiet = co_await timerLoop(executor, keepAlive, 1000);
    std::printf("baseline, no walks: keep-alive checks median %.1f us, p99 %.1f us, max %.1f us; "
                "1 ms timer late by median %.1f us, p99 %.1f us, max %.1f us\n", quiet.checks.median, quiet.checks.p99,
                quiet.checks.max, quiet.lateness.median, quiet.lateness.p99, quiet.lateness.max);
    bool walking = true;
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i)
            co_await timedCheck(refused, false);
        walking = false;
    }, asio::detached);
    const Loop busy = co_await timerLoop(executor, keepAlive, 0, &walking);
    std::printf("during 20 refused walks: keep-alive checks on another connection median %.1f us, p99 %.1f us, "
                "max %.1f us (%zu requests); 1 ms timer late by median %.1f us, p99 %.1f us, max %.1f us\n",
                busy.checks.median, busy.checks.p99, busy.checks.max, busy.rounds, busy.lateness.median,
                busy.lateness.p99, busy.lateness.max);
}

}  // namespace

int main(int argc, char** argv) {
    const int processes = argc > 1 ? std::atoi(argv[1]) : 500;
    const int descriptors = argc > 2 ? std::atoi(argv[2]) : 20;
    const int requests = argc > 3 ? std::atoi(argv[3]) : 1000;
    const fs::path sleep = sleepProgram();
    if (sleep.empty()) {
        std::fprintf(stderr, "no sleep program on PATH\n");
        return 1;
    }
    // The crowd is forked before any thread exists.
    std::vector<Child> crowd = startCrowd(processes, descriptors);

    TempDir dir;
    Fd listener = listenOn();
    const std::uint16_t port = portOf(listener.get());
    // The clients start last, so they have the newest pids: a walk of /proc
    // finds them near its end.
    Fd first = connectTo(port);
    Fd second = connectTo(port);
    Child admitted = startHolder(copyProgram(sleep, dir.path() / "quorvantelix-bench-client"));
    first.reset();
    second.reset();
    auto [keepAliveFd, keepAlive] = acceptOne(listener.get());
    auto [newFromKnownFd, newFromKnown] = acceptOne(listener.get());
    Fd third = connectTo(port);
    Child plain = startHolder(copyProgram(sleep, dir.path() / "bench-client"));
    third.reset();
    auto [refusedFd, refused] = acceptOne(listener.get());

    const SystemSize size = systemSize();
    std::printf("procid check benchmark: %d extra processes x %d descriptors; system: %d processes, %ld descriptors\n",
                processes, descriptors, size.processes, size.descriptors);
    asio::io_context io;
    asio::co_spawn(io, run(requests, asConn(keepAlive), asConn(newFromKnown), asConn(refused)), asio::detached);
    io.run();
    return 0;
}
