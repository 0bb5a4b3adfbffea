/*
 * Turns an error code into readable text. Boost's message is returned as it stands, except on
 * Windows, where a socket code the system has no words for is shown by its winsock constant's name
 * and number.
 */
#include "io/error_text.hpp"

#ifdef _WIN32
#include <winsock2.h>

#include <string_view>
#endif

namespace io {

#ifdef _WIN32
namespace {

struct NamedCode {
    int code;
    std::string_view name;
};

// The socket codes of winerror.h, values and names both taken from the
// header, packed as a table.
// clang-format off
#define RELAY_NAMED(code) {code, #code}
// The # operator takes the macro's argument before expansion, so an entry keeps the constant's
// name as text beside its numeric value.
constexpr NamedCode winsockCodes[] = {
    RELAY_NAMED(WSAEINTR), RELAY_NAMED(WSAEBADF), RELAY_NAMED(WSAEACCES), RELAY_NAMED(WSAEFAULT),
    RELAY_NAMED(WSAEINVAL), RELAY_NAMED(WSAEMFILE), RELAY_NAMED(WSAEWOULDBLOCK), RELAY_NAMED(WSAEINPROGRESS),
    RELAY_NAMED(WSAEALREADY), RELAY_NAMED(WSAENOTSOCK), RELAY_NAMED(WSAEDESTADDRREQ), RELAY_NAMED(WSAEMSGSIZE),
    RELAY_NAMED(WSAEPROTOTYPE), RELAY_NAMED(WSAENOPROTOOPT), RELAY_NAMED(WSAEPROTONOSUPPORT),
    RELAY_NAMED(WSAESOCKTNOSUPPORT), RELAY_NAMED(WSAEOPNOTSUPP), RELAY_NAMED(WSAEPFNOSUPPORT),
    RELAY_NAMED(WSAEAFNOSUPPORT), RELAY_NAMED(WSAEADDRINUSE), RELAY_NAMED(WSAEADDRNOTAVAIL),
    RELAY_NAMED(WSAENETDOWN), RELAY_NAMED(WSAENETUNREACH), RELAY_NAMED(WSAENETRESET),
    RELAY_NAMED(WSAECONNABORTED), RELAY_NAMED(WSAECONNRESET), RELAY_NAMED(WSAENOBUFS), RELAY_NAMED(WSAEISCONN),
    RELAY_NAMED(WSAENOTCONN), RELAY_NAMED(WSAESHUTDOWN), RELAY_NAMED(WSAETOOMANYREFS), RELAY_NAMED(WSAETIMEDOUT),
    RELAY_NAMED(WSAECONNREFUSED), RELAY_NAMED(WSAELOOP), RELAY_NAMED(WSAENAMETOOLONG), RELAY_NAMED(WSAEHOSTDOWN),
    RELAY_NAMED(WSAEHOSTUNREACH), RELAY_NAMED(WSAENOTEMPTY), RELAY_NAMED(WSAEPROCLIM), RELAY_NAMED(WSAEUSERS),
    RELAY_NAMED(WSAEDQUOT), RELAY_NAMED(WSAESTALE), RELAY_NAMED(WSAEREMOTE), RELAY_NAMED(WSASYSNOTREADY),
    RELAY_NAMED(WSAVERNOTSUPPORTED), RELAY_NAMED(WSANOTINITIALISED), RELAY_NAMED(WSAEDISCON),
    RELAY_NAMED(WSAENOMORE), RELAY_NAMED(WSAECANCELLED), RELAY_NAMED(WSAEINVALIDPROCTABLE),
    RELAY_NAMED(WSAEINVALIDPROVIDER), RELAY_NAMED(WSAEPROVIDERFAILEDINIT), RELAY_NAMED(WSASYSCALLFAILURE),
    RELAY_NAMED(WSASERVICE_NOT_FOUND), RELAY_NAMED(WSATYPE_NOT_FOUND), RELAY_NAMED(WSA_E_NO_MORE),
    RELAY_NAMED(WSA_E_CANCELLED), RELAY_NAMED(WSAEREFUSED), RELAY_NAMED(WSAHOST_NOT_FOUND),
    RELAY_NAMED(WSATRY_AGAIN), RELAY_NAMED(WSANO_RECOVERY), RELAY_NAMED(WSANO_DATA),
};
// clang-format on
#undef RELAY_NAMED

// An unknown code gives an empty view, which errorText takes as "no name". The views point at
// string literals and stay valid after the return.
std::string_view winsockName(int code) {
    for (const NamedCode& named : winsockCodes)
        if (named.code == code) return named.name;
    return {};
}

}  // namespace
#endif

std::string errorText(const boost::system::error_code& ec) {
    std::string text = ec.message();
#ifdef _WIN32
    // Boost's words for a code the system could not describe.
    const std::string number = std::to_string(ec.value());
    // The fallback is recognised by its exact wording, number included. The category is checked
    // too, since the same number in another category need not be a socket error. For 10054,
    // "Unknown error (10054)" becomes "WSAECONNRESET (10054)".
    if (ec.category() == boost::system::system_category() && text == "Unknown error (" + number + ")") {
        if (std::string_view name = winsockName(ec.value()); !name.empty())
            return std::string(name) + " (" + number + ")";
    }
#endif
    // On Windows this also serves codes the table does not hold, which keep Boost's wording.
    return text;
}

}  // namespace io
