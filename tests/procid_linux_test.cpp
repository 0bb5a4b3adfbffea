// The Linux owner lookups against real processes: a copy of sleep holds the
// client end of a loopback connection under a chosen name.

#include "procid/check.hpp"
#include "procid/linux/descriptor_table.hpp"
#include "procid/linux/holders.hpp"
#include "procid/linux/process_dir.hpp"
#include "procid/linux/sock_diag.hpp"
#include "procid/provider.hpp"
#include "support/client_processes.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/procid_connections.hpp"
#include "support/sockets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace relay_test {
namespace {

namespace asio = boost::asio;
using Pids = std::vector<procid::Pid>;

// The provider's full check for a connection seen for the first time.
bool fullCheckOnce(const procid::Connection& connection) {
    return procid::fullCheck(*procid::newClientOwner(connection));
}

// Every process that holds the client side of the connection, by a full
// walk of /proc, in ascending pid order; empty when the socket is not found
// or (without root) belongs to another user, as the provider sees it.
Pids holders(const procid::Connection& connection) {
    const uid_t self = ::geteuid();
    const std::optional<uid_t> onlyOwner = self == 0 ? std::nullopt : std::optional<uid_t>(self);
    const auto socket = procid::sockdiag::findClientSocket(connection);
    Pids found;
    if (!socket || (onlyOwner && socket->uid != *onlyOwner)) return found;
    procid::procfs::forEachProcess({}, onlyOwner, [&](procid::procfs::ProcessDir&& process) {
        const auto table = procid::procfs::DescriptorTable::read(process);
        if (table && table->find(socket->inode)) found.push_back(process.pid());
        return false;
    });
    std::sort(found.begin(), found.end());
    return found;
}

// One request's check with nothing kept from earlier requests: a ClientCheck
// made for it alone.
asio::awaitable<bool> checkAlone(asio::ip::tcp::endpoint remote, asio::ip::tcp::endpoint local) {
    procid::ClientCheck check(remote, local);
    co_return co_await check.admits();
}

class ProcidLinuxOwner : public testing::Test {
protected:
    void SetUp() override {
        sleep_ = findProgram("sleep");
        ASSERT_FALSE(sleep_.empty()) << "no sleep program";
    }

    fs::path program(const std::string& relative) { return copyProgram(sleep_, dir_.path() / relative); }

    std::uint16_t port() const { return portOf(listener_.get()); }

    // A client socket that the next process started holds too.
    Fd connectInheritable() { return connectLoopback(port(), {.inheritable = true}); }

    // Connects to the listener, hands the client socket to a new process
    // started from `exe`, and keeps only the server's side here.
    Child clientRunning(const fs::path& exe, bool mapped = false) {
        Child child = holdingConnection(exe, port(), mapped);
        acceptClient();
        return child;
    }

    // Accepts the next connection: the one the checks look at from now on.
    void acceptClient() {
        auto [server, connection] = acceptOne(listener_.get());
        server_ = std::move(server);
        connection_ = connection;
    }

    // A check made for one request alone, through the event loop.
    bool freshCheck() {
        return onEventLoop([this] { return checkAlone(remote(), local()); });
    }

    std::unique_ptr<procid::ClientCheck> newCheck() const {
        return std::make_unique<procid::ClientCheck>(remote(), local());
    }

    // One request on a connection's check.
    bool admits(procid::ClientCheck& check) {
        return onEventLoop([&] { return check.admits(); });
    }

    bool onEventLoop(const std::function<asio::awaitable<bool>()>& check) {
        asio::io_context io;
        std::optional<bool> result;
        const auto caller = std::this_thread::get_id();
        bool resumedOnCaller = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<bool> {
                const bool admitted = co_await check();
                resumedOnCaller = std::this_thread::get_id() == caller;
                co_return admitted;
            },
            [&](std::exception_ptr, bool admitted) { result = admitted; });
        io.run();
        EXPECT_TRUE(resumedOnCaller);
        return result.value_or(false);
    }

    asio::ip::tcp::endpoint remote() const { return asioEndpoint(connection_.client); }
    asio::ip::tcp::endpoint local() const { return asioEndpoint(connection_.server); }

    TempDir dir_;
    fs::path sleep_;
    Fd listener_ = listenLoopback();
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
    EXPECT_EQ(freshCheck(), GetParam().admitted);
    EXPECT_EQ(freshCheck(), GetParam().admitted) << "second request on the connection";

    // One check object over many keep-alive requests.
    const auto check = newCheck();
    for (int request = 0; request < 20; ++request)
        ASSERT_EQ(admits(*check), GetParam().admitted) << "request " << request;
}

INSTANTIATE_TEST_SUITE_P(Names, ProcidLinuxOwnerByName,
                         testing::Values(NameCase{"QuorvanTelix-client", true}, NameCase{"my.quorvantelix", true},
                                         NameCase{"client", false}, NameCase{"quorvantelix/client", false},
                                         NameCase{"quorvantelix/\\", false}, NameCase{"QUORVANTEL\u0130X", true}));

TEST_F(ProcidLinuxOwner, FindsAClientOnAnIPv4MappedIPv6Socket) {
    Child child = clientRunning(program("QuorvanTelix-v6"), /*mapped=*/true);
    EXPECT_EQ(holders(connection_), Pids{procid::Pid(child.pid())});
    EXPECT_TRUE(freshCheck());
}

// Each request is judged by the process as it is now; what an earlier
// request found only tells where to look.
TEST_F(ProcidLinuxOwner, EveryRequestOfAConnectionIsJudgedAnew) {
    const fs::path exe = program("QuorvanTelix-client");
    Child child = clientRunning(exe);
    ASSERT_TRUE(freshCheck());

    // A renamed executable shows under its new name in /proc/<pid>/exe.
    fs::rename(exe, dir_.path() / "client");
    EXPECT_FALSE(freshCheck());
    fs::rename(dir_.path() / "client", exe);
    EXPECT_TRUE(freshCheck());

    child.kill();  // the client is gone: its socket is closed
    EXPECT_FALSE(freshCheck());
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
        Fd client = connectInheritable();
        Child first = startHolder(program(c.first));
        Child second = startHolder(program(c.second));
        client.reset();
        acceptClient();
        EXPECT_EQ(fullCheckOnce(connection_), c.admitted);
        EXPECT_EQ(freshCheck(), c.admitted);
    }
}

TEST_F(ProcidLinuxOwner, ASharedSocketIsRefusedOnceTheAdmittedHolderIsGone) {
    Fd client = connectInheritable();
    Child admitted = startHolder(program("QuorvanTelix-parent"));
    Child other = startHolder(program("helper"));
    client.reset();
    acceptClient();
    ASSERT_TRUE(freshCheck());
    admitted.kill();
    EXPECT_FALSE(freshCheck());
    EXPECT_EQ(holders(connection_), Pids{procid::Pid(other.pid())});
}

// A remembered holder is trusted only while it still holds the socket.
TEST_F(ProcidLinuxOwner, AHolderThatClosedTheSocketNoLongerCounts) {
    const fs::path shell = findProgram("sh");
    ASSERT_FALSE(shell.empty());
    Pipe input;

    Fd client = connectInheritable();
    const std::string fd = std::to_string(client.get());
    // Lets go of the socket on the first line of input, then lives on.
    Child admitted = spawn(copyProgram(shell, dir_.path() / "QuorvanTelix-sh"),
                           {"-c", "read line; exec " + fd + ">&-; read line"}, pipeEnds(input.read.get()));
    Child other = startHolder(program("helper"));
    client.reset();
    acceptClient();
    ASSERT_TRUE(freshCheck());

    ASSERT_EQ(::write(input.write.get(), "\n", 1), 1);
    const fs::path held = "/proc/" + std::to_string(admitted.pid()) + "/fd/" + fd;
    std::error_code missing;
    for (int i = 0; i < 500 && fs::is_symlink(held, missing); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(fs::is_symlink(held, missing)) << "the shell kept the socket";
    EXPECT_FALSE(freshCheck());
    EXPECT_EQ(holders(connection_), Pids{procid::Pid(other.pid())});
}

// Only the socket that is this very connection counts: not a listener on
// the client's port, not a socket with the same port on another address.
TEST_F(ProcidLinuxOwner, SocketsThatOnlyShareThePortAreNotTheClient) {
    Child plain = clientRunning(program("client"));

    Fd sameOtherAddress = listenLoopback(connection_.client.port, "127.0.0.2");
    Fd listenerOnPort = listenLoopback(0, "127.0.0.3");
    const auto lookalike =
        fcntl(sameOtherAddress.get(), F_SETFD, 0) == 0 && fcntl(listenerOnPort.get(), F_SETFD, 0) == 0;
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
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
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

// --- One check object per connection ----------------------------------------

// A connection's later requests are judged by its owner as it is now: the
// remembered holder counts only while it still holds the socket and still
// runs an admitted executable, and a refusal is made afresh each time.
TEST_F(ProcidLinuxOwner, AConnectionCheckFollowsItsOwner) {
    const fs::path exe = program("QuorvanTelix-client");
    Child child = clientRunning(exe);
    const auto check = newCheck();
    ASSERT_TRUE(admits(*check));
    ASSERT_TRUE(admits(*check));

    fs::rename(exe, dir_.path() / "client");
    EXPECT_FALSE(admits(*check));
    fs::rename(dir_.path() / "client", exe);
    EXPECT_TRUE(admits(*check)) << "a refusal is not kept for later requests";

    const auto another = newCheck();
    ASSERT_TRUE(admits(*another));
    child.kill();  // the client is gone: its socket is closed
    EXPECT_FALSE(admits(*another));
}

// The admitted client forks, its child runs a program without the word and
// keeps the socket, and the client exits: the connection now belongs to the
// child alone.
TEST_F(ProcidLinuxOwner, AConnectionHandedToAnotherProgramIsJudgedByIt) {
    const fs::path shell = findProgram("sh");
    ASSERT_FALSE(shell.empty());
    // Orphans come to this process, so that the handed-on child is reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Pipe input, output;

    Fd client = connectInheritable();
    const fs::path helper = program("helper");
    Child admitted = spawn(copyProgram(shell, dir_.path() / "QuorvanTelix-sh"),
                           {"-c", "read line; \"" + helper.string() + "\" 600 & echo $!"},
                           pipeEnds(input.read.get(), output.write.get()));
    client.reset();
    output.write.reset();
    acceptClient();
    const auto check = newCheck();
    for (int request = 0; request < 5; ++request) ASSERT_TRUE(admits(*check));

    ASSERT_EQ(::write(input.write.get(), "\n", 1), 1);
    char text[32] = {};
    ASSERT_GT(::read(output.read.get(), text, sizeof text - 1), 0);
    Child handedTo(std::atoi(text));
    ASSERT_EQ(admitted.wait(), 0);
    // The shell's child runs the helper once it has exec'd.
    const fs::path handedToExe = "/proc/" + std::to_string(handedTo.pid()) + "/exe";
    std::error_code error;
    for (int i = 0; i < 500 && fs::read_symlink(handedToExe, error) != helper; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fs::read_symlink(handedToExe, error), helper);
    ASSERT_EQ(holders(connection_), Pids{procid::Pid(handedTo.pid())});

    EXPECT_FALSE(admits(*check));
    EXPECT_FALSE(admits(*newCheck()));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A recently admitted process is looked at first for new connections, by
// what was seen of its descriptors. That is a hint only: a descriptor number
// that now holds another socket does not stand for the old one.
TEST_F(ProcidLinuxOwner, AReusedDescriptorNumberOfAKnownClientIsNotTakenForTheConnection) {
    // bash, not sh: descriptors past 9 in a redirection.
    const fs::path shell = findProgram("bash");
    ASSERT_FALSE(shell.empty());
    Pipe input;

    Fd first = connectInheritable();
    Fd second = connectInheritable();
    const std::string firstFd = std::to_string(first.get()), secondFd = std::to_string(second.get());
    // Holds both sockets; on the first line of input, puts the second where
    // the first was.
    Child admitted =
        spawn(copyProgram(shell, dir_.path() / "QuorvanTelix-bash"),
              {"-c", "read line; exec " + firstFd + "<&" + secondFd + "; read line"}, pipeEnds(input.read.get()));
    // Keeps the first socket alive once the admitted shell has let go of it.
    Child other = startHolder(program("helper"));
    first.reset();
    second.reset();
    auto [firstServer, firstConnection] = acceptOne(listener_.get());
    auto [secondServer, secondConnection] = acceptOne(listener_.get());

    connection_ = firstConnection;
    // The shell is now a known client. While this check lives, the
    // connection's descriptor is not taken for closed.
    const auto firstCheck = newCheck();
    ASSERT_TRUE(admits(*firstCheck));
    ASSERT_EQ(::write(input.write.get(), "\n", 1), 1);
    const fs::path held = "/proc/" + std::to_string(admitted.pid()) + "/fd/" + firstFd;
    std::error_code error;
    for (int i = 0;
         i < 500 && fs::read_symlink(held, error) !=
                        fs::read_symlink("/proc/" + std::to_string(admitted.pid()) + "/fd/" + secondFd, error);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(holders(firstConnection), Pids{procid::Pid(other.pid())});

    EXPECT_FALSE(admits(*newCheck()));
    EXPECT_FALSE(admits(*firstCheck));
    connection_ = secondConnection;
    EXPECT_TRUE(admits(*newCheck()));
}

// A connection's check keeps the client's /proc directory open while it
// lives, and lets go of it with the connection; what stays behind is a
// bounded list of recently admitted processes.
TEST_F(ProcidLinuxOwner, NothingOfAConnectionOutlivesItsCheck) {
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    constexpr int clients = 20;
    std::vector<Child> children;
    std::vector<Fd> servers;
    std::vector<procid::Connection> connections;
    const fs::path exe = program("QuorvanTelix-client");
    for (int i = 0; i < clients; ++i) {
        children.push_back(holdingConnection(exe, port()));
        auto [server, connection] = acceptOne(listener_.get());
        servers.push_back(std::move(server));
        connections.push_back(connection);
    }
    const auto checkAll = [&] {
        std::vector<std::unique_ptr<procid::ClientCheck>> checks;
        for (const auto& connection : connections) {
            connection_ = connection;
            checks.push_back(newCheck());
            EXPECT_TRUE(admits(*checks.back()));
        }
        return checks;
    };
    // Fills the list of recently admitted processes with these clients.
    checkAll();
    const auto before = openDescriptors();
    {
        const auto checks = checkAll();
        EXPECT_GT(openDescriptors(), before);
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace relay_test
