// A stand-in for the companion application, driven by procid_wine_driver:
// each "request" is one byte sent to the driver, which runs the check when
// the byte arrives.
//
//   client.exe PORT              connects to 127.0.0.1:PORT, sends one byte,
//                                and waits until the other side closes
//   client.exe PORT again        the same, then once the driver has sent a
//                                byte it closes and connects once more
//   client.exe PORT pass HELPER  connects with an inheritable socket, sends a
//                                byte, waits for one, starts HELPER (an exe in
//                                its own folder) with the socket, and ends
//   client.exe PORT use SOCKET   takes over the inherited SOCKET: waits for a
//                                byte, sends one, waits for the close

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

SOCKET connectTo(unsigned short port) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        return INVALID_SOCKET;
    return s;
}

bool sendByte(SOCKET s) { return send(s, "x", 1, 0) == 1; }

// Through the socket's handle: Wine's send refuses a socket that the calling
// process did not create (WSAENOTSOCK), while Windows takes either.
bool writeByte(SOCKET s) {
    DWORD written = 0;
    return WriteFile(reinterpret_cast<HANDLE>(s), "x", 1, &written, nullptr) && written == 1;
}

bool receiveByte(SOCKET s) {
    char byte;
    return recv(s, &byte, 1, 0) == 1;
}

void waitForClose(SOCKET s) {
    while (receiveByte(s)) {
    }
    closesocket(s);
}

// Starts `helper`, from this program's folder, with the inheritable socket.
bool startHelper(const char* helper, unsigned short port, SOCKET s) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring exe(path, length);
    exe = exe.substr(0, exe.find_last_of(L'\\') + 1);
    for (const char* c = helper; *c != '\0'; ++c) exe += static_cast<wchar_t>(*c);
    std::wstring command =
        L"\"" + exe + L"\" " + std::to_wstring(port) + L" use " + std::to_wstring(static_cast<unsigned long long>(s));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const std::string mode = argc > 2 ? argv[2] : "";

    if (mode == "use" && argc > 3) {
        const auto s = static_cast<SOCKET>(std::strtoull(argv[3], nullptr, 10));
        if (!receiveByte(s) || !writeByte(s)) return 4;
        waitForClose(s);
        return 0;
    }
    SOCKET s = connectTo(port);
    if (s == INVALID_SOCKET) return 4;
    if (mode == "pass" && argc > 3) {
        if (!SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return 5;
        if (!sendByte(s) || !receiveByte(s)) return 5;
        // Ends without closing: the helper's copy is what keeps the
        // connection open now.
        return startHelper(argv[3], port, s) ? 0 : 6;
    }
    if (!sendByte(s)) return 5;
    if (mode == "again") {
        if (!receiveByte(s)) return 5;
        closesocket(s);
        s = connectTo(port);
        if (s == INVALID_SOCKET || !sendByte(s)) return 4;
    }
    waitForClose(s);
    WSACleanup();
    return 0;
}
