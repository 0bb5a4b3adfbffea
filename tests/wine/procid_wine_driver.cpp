// Runs the Windows owner lookups on real connections: copies of a small
// client program, under names with and without the word, connect here and
// send a byte; then the check must find each client's process and judge its
// file name.

#include "procid/provider.hpp"
#include "procid/utf8.hpp"
#include "procid/windows/provider_windows.hpp"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int failures = 0;

void expect(bool ok, const char* what, const std::wstring& exe) {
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

std::wstring ownFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

struct Case {
    const wchar_t* exe;
    bool admitted;
};

void runCase(SOCKET listener, unsigned short port, const Case& c) {
    const std::wstring exe = ownFolder() + L"\\" + c.exe;
    std::wstring command = L"\"" + exe + L"\" " + std::to_wstring(port);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        expect(false, "client starts", exe);
        return;
    }
    SOCKET accepted = INVALID_SOCKET;
    char byte = 0;
    if (readable(listener, 30)) accepted = accept(listener, nullptr, nullptr);
    // The owner shows in the table once the client has sent something.
    const bool ready = accepted != INVALID_SOCKET && readable(accepted, 30) && recv(accepted, &byte, 1, 0) == 1;
    expect(ready, "client connects and sends", exe);
    if (ready) {
        sockaddr_in peer{}, local{};
        int peerLength = sizeof peer, localLength = sizeof local;
        getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength);
        const procid::Connection connection{endpointOf(peer), endpointOf(local)};

        const auto pid = procid::getPIDFromClientPort(connection);
        expect(pid == process.dwProcessId, "owner is the client process", exe);
        const std::string path = pid ? procid::getProcessPath(*pid) : std::string();
        std::printf("    pid %lu, path %s\n", pid ? static_cast<unsigned long>(*pid) : 0ul, path.c_str());
        // One connection's check, over two requests.
        const procid::ClientOwnerPtr owner = procid::newClientOwner(connection);
        for (int request = 0; request < 2; ++request)
            expect(!procid::quickAdmit(*owner) && procid::fullCheck(*owner) == c.admitted,
                   c.admitted ? "admitted" : "refused", exe);

        procid::Connection otherServerPort = connection;
        ++otherServerPort.server.port;
        expect(!procid::getPIDFromClientPort(otherServerPort), "a near miss has no owner", exe);
    }
    if (accepted != INVALID_SOCKET) closesocket(accepted);
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace

int main() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 2;
    const unsigned short port = ntohs(address.sin_port);

    const Case cases[] = {
        {L"QuorvanTelix-client.exe", true},
        {L"client.exe", false},
        {L"quorvantelix\\client.exe", false},
        {L"QUORVANTEL\u0130X-client.exe", true},  // capital I with dot above lowers to 'i'
    };
    for (const Case& c : cases) runCase(listener, port, c);

    closesocket(listener);
    WSACleanup();
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
