// The Linux owner lookups against real processes: a copy of sleep holds the
// client end of a loopback connection under a chosen name.

#include "procid/check.hpp"
#include "procid/linux/owners.hpp"
#include "procid/linux/process_dir.hpp"
#include "procid/provider.hpp"
#include "procid_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace procid_test;
using Pids = std::vector<procid::Pid>;

// The provider's full check for a connection seen for the first time.
bool fullCheckOnce(const procid::Connection& connection) {
    return procid::fullCheck(*procid::newClientOwner(connection));
}

Pids holders(const procid::Connection& connection) {
    return procid::socketHolders(connection);
}

class ProcidLinuxOwner : public testing::Test {
protected:
    void SetUp() override {
        sleep_ = sleepProgram();
        ASSERT_FALSE(sleep_.empty()) << "no sleep program on PATH";
    }

    fs::path program(const std::string& relative) { return copyProgram(sleep_, dir_.path() / relative); }

    // Connects to the listener, hands the client socket to a new process
    // started from `exe`, and keeps only the server's side here.
    Child clientRunning(const fs::path& exe, bool mapped = false) {
        Fd client = connectTo(portOf(listener_.get()), mapped);
        Child child = startHolder(exe);
        client.reset();
        auto [server, connection] = acceptOne(listener_.get());
        server_ = std::move(server);
        connection_ = connection;
        return child;
    }

    // Through the event loop, as the request gate calls it.
    bool checkAsync() {
        asio::io_context io;
        std::optional<bool> result;
        const auto caller = std::this_thread::get_id();
        bool resumedOnCaller = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
            const bool admitted = co_await procid::checkClientProcess(
                asio::ip::tcp::endpoint(asio::ip::make_address_v4(connection_.client.address), connection_.client.port),
                asio::ip::tcp::endpoint(asio::ip::make_address_v4(connection_.server.address), connection_.server.port));
            resumedOnCaller = std::this_thread::get_id() == caller;
            co_return admitted;
        }, [&](std::exception_ptr, bool admitted) { result = admitted; });
        io.run();
        EXPECT_TRUE(resumedOnCaller);
        return result.value_or(false);
    }

    TempDir dir_;
    fs::path sleep_;
    Fd listener_ = listenOn();
    Fd server_;
    procid::Connection connection_;
};

struct NameCase {
    const char* exe;
    bool admitted;
};

class ProcidLinuxOwnerByName : public ProcidLinuxOwner, public testing::WithParamInterface<NameCase> {};

TEST_P(ProcidLinuxOwnerByName, FindsTheHolderAndJudgesItsFileName) {
    const fs::path exe = program(GetParam().exe);
    Child child = clientRunning(exe);

    ASSERT_EQ(holders(connection_), Pids{procid::Pid(child.pid())});
    EXPECT_EQ(procid::procfs::ProcessDir::open(child.pid())->executable(), exe.string());

    EXPECT_EQ(fullCheckOnce(connection_), GetParam().admitted);
    EXPECT_EQ(checkAsync(), GetParam().admitted);
    EXPECT_EQ(checkAsync(), GetParam().admitted) << "second request on the connection";
}

INSTANTIATE_TEST_SUITE_P(Names, ProcidLinuxOwnerByName,
                         testing::Values(NameCase{"QuorvanTelix-client", true},
                                         NameCase{"my.quorvantelix", true},
                                         NameCase{"client", false},
                                         NameCase{"quorvantelix/client", false},
                                         NameCase{"quorvantelix/\\", false},
                                         NameCase{"QUORVANTEL\u0130X", true}));

TEST_F(ProcidLinuxOwner, FindsAClientOnAnIPv4MappedIPv6Socket) {
    Child child = clientRunning(program("QuorvanTelix-v6"), /*mapped=*/true);
    EXPECT_EQ(holders(connection_), Pids{procid::Pid(child.pid())});
    EXPECT_TRUE(checkAsync());
}

// Each request is judged by the process as it is now; what an earlier
// request found only tells where to look.
TEST_F(ProcidLinuxOwner, EveryRequestOfAConnectionIsJudgedAnew) {
    const fs::path exe = program("QuorvanTelix-client");
    Child child = clientRunning(exe);
    ASSERT_TRUE(checkAsync());

    // A renamed executable shows under its new name in /proc/<pid>/exe.
    fs::rename(exe, dir_.path() / "client");
    EXPECT_FALSE(checkAsync());
    fs::rename(dir_.path() / "client", exe);
    EXPECT_TRUE(checkAsync());

    child.stop();  // the client is gone: its socket is closed
    EXPECT_FALSE(checkAsync());
    EXPECT_EQ(holders(connection_), Pids{});
}

// A socket held by two processes is admitted when either runs an admitted
// executable, whichever of them /proc lists first.
TEST_F(ProcidLinuxOwner, ASharedSocketIsAdmittedWhenAnyHolderPasses) {
    struct Shared {
        const char* first;
        const char* second;
        bool admitted;
    };
    const Shared cases[] = {
        {"QuorvanTelix-parent", "helper", true},
        {"helper", "QuorvanTelix-child", true},
        {"helper", "other-helper", false},
    };
    for (const Shared& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " + " + c.second);
        Fd client = connectTo(portOf(listener_.get()));
        Child first = startHolder(program(c.first));
        Child second = startHolder(program(c.second));
        client.reset();
        auto [server, connection] = acceptOne(listener_.get());
        connection_ = connection;
        EXPECT_EQ(fullCheckOnce(connection_), c.admitted);
        EXPECT_EQ(checkAsync(), c.admitted);
    }
}

TEST_F(ProcidLinuxOwner, ASharedSocketIsRefusedOnceTheAdmittedHolderIsGone) {
    Fd client = connectTo(portOf(listener_.get()));
    Child admitted = startHolder(program("QuorvanTelix-parent"));
    Child other = startHolder(program("helper"));
    client.reset();
    auto [server, connection] = acceptOne(listener_.get());
    connection_ = connection;
    ASSERT_TRUE(checkAsync());
    admitted.stop();
    EXPECT_FALSE(checkAsync());
    EXPECT_EQ(holders(connection_), Pids{procid::Pid(other.pid())});
}

// A remembered holder is trusted only while it still holds the socket.
TEST_F(ProcidLinuxOwner, AHolderThatClosedTheSocketNoLongerCounts) {
    const fs::path shell = findProgram("sh");
    ASSERT_FALSE(shell.empty());
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);

    Fd client = connectTo(portOf(listener_.get()));
    const std::string fd = std::to_string(client.get());
    // Lets go of the socket on the first line of input, then lives on.
    Child admitted = spawn(copyProgram(shell, dir_.path() / "QuorvanTelix-sh"),
                           {"-c", "read line; exec " + fd + ">&-; read line"}, {.input = readEnd.get()});
    Child other = startHolder(program("helper"));
    client.reset();
    auto [server, connection] = acceptOne(listener_.get());
    connection_ = connection;
    ASSERT_TRUE(checkAsync());

    ASSERT_EQ(::write(writeEnd.get(), "\n", 1), 1);
    const fs::path held = "/proc/" + std::to_string(admitted.pid()) + "/fd/" + fd;
    std::error_code missing;
    for (int i = 0; i < 500 && fs::is_symlink(held, missing); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(fs::is_symlink(held, missing)) << "the shell kept the socket";
    EXPECT_FALSE(checkAsync());
    EXPECT_EQ(holders(connection_), Pids{procid::Pid(other.pid())});
}

// Only the socket that is this very connection counts: not a listener on
// the client's port, not a socket with the same port on another address.
TEST_F(ProcidLinuxOwner, SocketsThatOnlyShareThePortAreNotTheClient) {
    Child plain = clientRunning(program("client"));

    Fd sameOtherAddress = listenOn("127.0.0.2", connection_.client.port);
    Fd listenerOnPort = listenOn("127.0.0.3");
    const auto lookalike = fcntl(sameOtherAddress.get(), F_SETFD, 0) == 0 &&
                           fcntl(listenerOnPort.get(), F_SETFD, 0) == 0;
    ASSERT_TRUE(lookalike);
    Child named = startHolder(program("QuorvanTelix-lookalike"));
    sameOtherAddress.reset();
    const std::uint16_t listenerPort = portOf(listenerOnPort.get());
    listenerOnPort.reset();

    EXPECT_FALSE(fullCheckOnce(connection_));
    EXPECT_EQ(holders(connection_), Pids{procid::Pid(plain.pid())});

    // No connection has this tuple; the kernel would offer the listener.
    const procid::Connection toListener{{{127, 0, 0, 3}, listenerPort}, connection_.server};
    EXPECT_EQ(holders(toListener), Pids{});
    EXPECT_FALSE(fullCheckOnce(toListener));
}

// A process of another user cannot be inspected without root: undetermined.
TEST_F(ProcidLinuxOwner, AnotherUsersClientIsRefusedWithoutRoot) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the check as another user";
    Child child = clientRunning(program("QuorvanTelix-client"));
    ASSERT_TRUE(fullCheckOnce(connection_));

    const pid_t checker = ::fork();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(!dropped ? 2 : fullCheckOnce(connection_) ? 1 : 0);
    }
    EXPECT_EQ(Child(checker).wait(), 0) << "2: could not drop privileges; 1: admitted";
}

}  // namespace
