// A program linked against the procid library alone: the library brings
// all it needs (Asio's compiled part comes through io), so it can be used
// without the relay's layers. The check runs once, on a connection no
// process holds, which it must refuse.

#include "procid/check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

int main() {
    namespace asio = boost::asio;
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    // Port 1 to port 2 on loopback: no socket of this machine is either end.
    const asio::ip::tcp::endpoint client{loopback, 1};
    const asio::ip::tcp::endpoint server{loopback, 2};

    asio::io_context context;
    bool done = false;
    bool admitted = true;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            procid::ClientCheck check(client, server);
            admitted = co_await check.admits();
            done = true;
        },
        asio::detached);
    context.run();

    if (!done || admitted) {
        std::fprintf(stderr, "procid_alone: a connection nobody holds was %s\n", done ? "admitted" : "never answered");
        return 1;
    }
    return 0;
}
