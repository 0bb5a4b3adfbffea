// Runs the Windows owner lookups on real connections: copies of a small
// client program (procid_wine_client.cpp), under names with and without the
// word, connect here and send a byte for each "request"; the driver then
// checks the connection as the gate does (quickAdmit, and fullCheck when
// that does not admit), counting the owner table's reads.
//
//   driver.exe                  the checks below
//   driver.exe crowd ROWS       ten requests on one connection while the
//                               table holds at least ROWS other rows: only
//                               the first may read it
//   driver.exe bench [CONNS]    what the first and the later requests of a
//                               connection cost, printed

#include "procid/provider.hpp"
#include "procid/utf8.hpp"
#include "procid/windows/provider_windows.hpp"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int failures = 0;

void expect(bool ok, const char* what, const std::wstring& exe = L"") {
    const std::u16string units(exe.begin(), exe.end());
    std::printf("%s: %s (%s)\n", ok ? "ok" : "FAIL", what, procid::utf16ToUtf8(units).c_str());
    if (!ok) ++failures;
}

procid::Endpoint4 endpointOf(const sockaddr_in& address) {
    procid::Endpoint4 endpoint;
    std::memcpy(endpoint.address.data(), &address.sin_addr, 4);
    endpoint.port = ntohs(address.sin_port);
    return endpoint;
}

bool readable(SOCKET s, int seconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{seconds, 0};
    return select(0, &set, nullptr, nullptr, &limit) == 1;
}

// The next byte the client sends: its next "request".
bool receiveByte(SOCKET s) {
    char byte = 0;
    return readable(s, 30) && recv(s, &byte, 1, 0) == 1;
}

bool sendByte(SOCKET s) { return send(s, "g", 1, 0) == 1; }

std::wstring ownFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

std::wstring pathOf(const wchar_t* exe) { return ownFolder() + L"\\" + exe; }

// A client process, started with `args` and waited for (10 s at most) when
// it goes out of scope.
class Client {
public:
    Client(const wchar_t* exe, const std::wstring& args) : exe_(pathOf(exe)) {
        std::wstring command = L"\"" + exe_ + L"\" " + args;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(exe_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process_))
            process_ = {};
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (process_.hProcess == nullptr) return;
        WaitForSingleObject(process_.hProcess, 10000);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    bool started() const { return process_.hProcess != nullptr; }
    procid::Pid pid() const { return process_.dwProcessId; }
    bool ended(DWORD milliseconds) const { return WaitForSingleObject(process_.hProcess, milliseconds) == 0; }
    const std::wstring& exe() const { return exe_; }

private:
    std::wstring exe_;
    PROCESS_INFORMATION process_{};
};

// One accepted connection whose client has sent its first byte (the owner
// shows in the table once the client has sent something).
struct Accepted {
    SOCKET socket = INVALID_SOCKET;
    procid::Connection connection;

    Accepted() = default;
    Accepted(const Accepted&) = delete;
    Accepted& operator=(const Accepted&) = delete;
    ~Accepted() {
        if (socket != INVALID_SOCKET) closesocket(socket);
    }
};

bool acceptFirstRequest(SOCKET listener, Accepted& accepted) {
    if (!readable(listener, 30)) return false;
    accepted.socket = accept(listener, nullptr, nullptr);
    if (accepted.socket == INVALID_SOCKET || !receiveByte(accepted.socket)) return false;
    sockaddr_in peer{}, local{};
    int peerLength = sizeof peer, localLength = sizeof local;
    getpeername(accepted.socket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    getsockname(accepted.socket, reinterpret_cast<sockaddr*>(&local), &localLength);
    accepted.connection = procid::Connection{endpointOf(peer), endpointOf(local)};
    return true;
}

// One request's check, as the gate makes it.
struct Verdict {
    bool admitted = false;
    bool quick = false;            // admitted by quickAdmit alone
    std::uint64_t tableReads = 0;  // owner table reads it took
    double seconds = 0;
};

Verdict check(procid::ClientOwner& owner) {
    Verdict verdict;
    const std::uint64_t readsBefore = procid::ownerTableReads();
    const auto start = Clock::now();
    verdict.quick = procid::quickAdmit(owner);
    verdict.admitted = verdict.quick || procid::fullCheck(owner);
    verdict.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    verdict.tableReads = procid::ownerTableReads() - readsBefore;
    return verdict;
}

std::wstring portText(unsigned short port) { return std::to_wstring(port); }

// --- the checks ---

struct NameCase {
    const wchar_t* exe;
    bool admitted;
};

// Each name over two requests on one connection: an admitted client's
// second request is admitted without the table; a refused one's is checked
// in full again.
void checkName(SOCKET listener, unsigned short port, const NameCase& c) {
    const Client client(c.exe, portText(port));
    if (!client.started()) return expect(false, "client starts", pathOf(c.exe));
    Accepted accepted;
    const bool ready = acceptFirstRequest(listener, accepted);
    expect(ready, "client connects and sends", client.exe());
    if (!ready) return;

    const auto pid = procid::getPIDFromClientPort(accepted.connection);
    expect(pid == client.pid(), "owner is the client process", client.exe());
    const std::string path = pid ? procid::getProcessPath(*pid) : std::string();
    std::printf("    pid %lu, path %s\n", pid ? static_cast<unsigned long>(*pid) : 0ul, path.c_str());

    const procid::ClientOwnerPtr owner = procid::newClientOwner(accepted.connection);
    const Verdict first = check(*owner);
    expect(first.admitted == c.admitted && !first.quick && first.tableReads == 1,
           c.admitted ? "admitted, the table read once" : "refused, the table read once", client.exe());
    const Verdict second = check(*owner);
    if (c.admitted) {
        expect(second.admitted && second.quick && second.tableReads == 0, "next request admitted without the table",
               client.exe());
    } else {
        expect(!second.admitted && second.tableReads == 1, "next request refused after a full check", client.exe());
    }

    procid::Connection otherServerPort = accepted.connection;
    ++otherServerPort.server.port;
    expect(!procid::getPIDFromClientPort(otherServerPort), "a near miss has no owner", client.exe());
}

// The table can go on naming an owner that has ended (on Windows, a socket's
// creator while another process holds the socket), and an ended process
// opens while anyone holds a handle to it, as the driver holds its clients':
// its path must not count.
void checkEndedProcess() {
    const Client client(L"QuorvanTelix-client.exe", L"");  // ends at once: no port
    expect(client.started() && client.ended(30000), "a client ends while its handle is held", client.exe());
    expect(procid::getProcessPath(client.pid()).empty(), "an ended process has no path to judge", client.exe());
}

// An admitted client passes its connection to a helper without the word and
// ends; the helper's next request on the same connection is refused.
void checkPassedConnection(SOCKET listener, unsigned short port) {
    const Client client(L"QuorvanTelix-client.exe", portText(port) + L" pass client.exe");
    if (!client.started()) return expect(false, "client starts", pathOf(L"QuorvanTelix-client.exe"));
    Accepted accepted;
    const bool ready = acceptFirstRequest(listener, accepted);
    expect(ready, "client connects and sends", client.exe());
    if (!ready) return;
    const procid::ClientOwnerPtr owner = procid::newClientOwner(accepted.connection);
    expect(check(*owner).admitted, "the first request, from the admitted client, is admitted", client.exe());
    expect(check(*owner).quick, "a second one, while it runs, without the table", client.exe());

    // The client starts the helper and ends; the helper then waits for a
    // byte before it sends its request.
    const bool handedOver = sendByte(accepted.socket) && client.ended(30000);
    expect(handedOver, "the client hands the connection over and ends", client.exe());
    if (!handedOver) return;
    const Verdict before = check(*owner);
    expect(!before.admitted && !before.quick && before.tableReads == 1,
           "its owner ended: refused after a full check, before the helper has sent anything", client.exe());
    const bool sent = sendByte(accepted.socket) && receiveByte(accepted.socket);
    expect(sent, "the helper sends on the connection", pathOf(L"client.exe"));
    if (!sent) return;
    const auto pid = procid::getPIDFromClientPort(accepted.connection);
    std::printf("    the table now names pid %lu (Wine: the process that holds the socket)\n",
                pid ? static_cast<unsigned long>(*pid) : 0ul);
    const Verdict after = check(*owner);
    expect(!after.admitted && !after.quick && after.tableReads == 1, "the helper's request is refused",
           pathOf(L"client.exe"));
    expect(!check(*owner).admitted, "and so is the next one", pathOf(L"client.exe"));
}

// A client that closes its connection and connects again is checked afresh:
// what was learnt about one connection belongs to it alone.
void checkReconnect(SOCKET listener, unsigned short port) {
    const Client client(L"QuorvanTelix-client.exe", portText(port) + L" again");
    if (!client.started()) return expect(false, "client starts", pathOf(L"QuorvanTelix-client.exe"));
    Accepted first;
    bool ready = acceptFirstRequest(listener, first);
    expect(ready, "client connects and sends", client.exe());
    if (!ready) return;
    const procid::ClientOwnerPtr firstOwner = procid::newClientOwner(first.connection);
    expect(check(*firstOwner).admitted && check(*firstOwner).quick, "admitted, then without the table", client.exe());

    Accepted second;
    ready = sendByte(first.socket) && acceptFirstRequest(listener, second);
    expect(ready, "client connects again and sends", client.exe());
    if (!ready) return;
    const procid::ClientOwnerPtr secondOwner = procid::newClientOwner(second.connection);
    const Verdict verdict = check(*secondOwner);
    expect(verdict.admitted && !verdict.quick && verdict.tableReads == 1,
           "the new connection's first request reads the table", client.exe());
}

SOCKET listenLoopback(unsigned short& port) {
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return INVALID_SOCKET;
    port = ntohs(address.sin_port);
    return listener;
}

int runChecks(SOCKET listener, unsigned short port) {
    const NameCase cases[] = {
        {L"QuorvanTelix-client.exe", true},
        {L"client.exe", false},
        {L"quorvantelix\\client.exe", false},
        {L"QUORVANTEL\u0130X-client.exe", true},  // capital I with dot above lowers to 'i'
    };
    for (const NameCase& c : cases) checkName(listener, port, c);
    checkEndedProcess();
    checkPassedConnection(listener, port);
    checkReconnect(listener, port);
    return 0;
}

// --- many rows ---

// The rows of the IPv4 TCP table now (all states).
std::size_t tableRows() {
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    return size < 4 ? 0 : (size - 4) / sizeof(MIB_TCPROW_OWNER_PID);
}

struct Costs {
    double first = 0;
    std::vector<double> later;
    std::uint64_t laterTableReads = 0;
    bool allAdmitted = true;
};

// One admitted client's connection over `requests` requests.
std::optional<Costs> keepAlive(SOCKET listener, unsigned short port, int requests) {
    const Client client(L"QuorvanTelix-client.exe", portText(port));
    Accepted accepted;
    if (!client.started() || !acceptFirstRequest(listener, accepted)) return std::nullopt;
    const procid::ClientOwnerPtr owner = procid::newClientOwner(accepted.connection);
    Costs costs;
    const Verdict first = check(*owner);
    costs.first = first.seconds;
    costs.allAdmitted = first.admitted;
    for (int i = 1; i < requests; ++i) {
        const Verdict later = check(*owner);
        costs.later.push_back(later.seconds);
        costs.laterTableReads += later.tableReads;
        costs.allAdmitted = costs.allAdmitted && later.admitted;
    }
    return costs;
}

// The tenth request of a connection reads no table, whatever the table holds:
// counted, and timed against the first, which reads it.
int runCrowd(SOCKET listener, unsigned short port, std::size_t rows) {
    const std::size_t seen = tableRows();
    std::printf("    %zu rows in the table\n", seen);
    expect(seen >= rows, "the table holds the rows made for the test");
    const auto costs = keepAlive(listener, port, 10);
    expect(costs && costs->allAdmitted, "ten requests on one connection admitted");
    if (!costs) return 0;
    const double tenth = costs->later.back();
    std::printf("    first request %.3f ms, tenth %.3f ms\n", costs->first * 1e3, tenth * 1e3);
    expect(costs->laterTableReads == 0, "requests two to ten read no table");
    // The first pays for the table (seconds under Wine with this many rows),
    // the tenth for one wait on a handle: thousands of times less. A busy
    // machine slows both.
    expect(tenth * 20 < costs->first, "the tenth request costs a small part of the first");
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int runBench(SOCKET listener, unsigned short port, int connections) {
    constexpr int requests = 20;
    std::vector<double> firsts, laters;
    std::uint64_t laterReads = 0;
    for (int i = 0; i < connections; ++i) {
        const auto costs = keepAlive(listener, port, requests);
        expect(costs && costs->allAdmitted, "a connection's requests admitted");
        if (!costs) return 0;
        firsts.push_back(costs->first);
        laters.insert(laters.end(), costs->later.begin(), costs->later.end());
        laterReads += costs->laterTableReads;
    }
    const double first = median(firsts), later = median(laters);
    std::printf(
        "rows %zu: first request %.3f ms median (%d connections), later requests %.4f ms median (%zu), "
        "first / later %.0f, table reads by later requests %llu\n",
        tableRows(), first * 1e3, connections, later * 1e3, laters.size(), later > 0 ? first / later : 0.0,
        static_cast<unsigned long long>(laterReads));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    unsigned short port = 0;
    const SOCKET listener = listenLoopback(port);
    if (listener == INVALID_SOCKET) return 2;

    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "crowd") {
        runCrowd(listener, port, argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0);
    } else if (mode == "bench") {
        runBench(listener, port, argc > 2 ? std::atoi(argv[2]) : 5);
    } else {
        runChecks(listener, port);
    }

    closesocket(listener);
    WSACleanup();
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
