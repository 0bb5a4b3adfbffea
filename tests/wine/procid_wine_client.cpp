// A stand-in for the companion application: connects to 127.0.0.1:<port>,
// sends one byte, and waits until the other side closes.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return 4;
    if (send(s, "x", 1, 0) != 1) return 5;
    char byte;
    while (recv(s, &byte, 1, 0) > 0) {
    }
    closesocket(s);
    WSACleanup();
    return 0;
}
