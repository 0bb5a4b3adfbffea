#pragma once
// The rule that every platform's check applies to an owner's executable,
// and the decision over a platform whose system names one owner per
// connection.

#include "procid/connection.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace procid {

// The lookups of a platform whose system names one owner per connection
// (the Windows TCP owner table).
struct Lookups {
    // The process that owns the client side of the connection, or nullopt
    // when it cannot be determined. It matches the whole connection (the
    // client's address and port and the server's), not the client's port
    // alone: a listener, or a socket on another address, may have the same
    // port number. The name, which speaks of the port, is the one the
    // system's design gives this lookup, and is kept for that.
    std::function<std::optional<Pid>(const Connection&)> getPIDFromClientPort;
    // The full path of that process's executable; empty when it cannot be
    // read.
    std::function<std::string(Pid)> getProcessPath;
};

// The word an admitted client's executable name contains, in lower case.
inline constexpr std::string_view clientWord = "quorvantelix";

// How a platform writes paths. The file name must be the last element by
// the platform's own separators: on Linux '\' is an ordinary character of a
// name, so "/tmp/quorvantelix/\" is a file named "\".
enum class PathStyle {
    posix,    // '/' separates; no volume names
    windows,  // '\' and '/' separate; a path may begin with a volume name
};

#ifdef _WIN32
inline constexpr PathStyle nativePathStyle = PathStyle::windows;
#else
inline constexpr PathStyle nativePathStyle = PathStyle::posix;
#endif

// The last element of a path: trailing separators dropped, a leading volume
// name ("C:", "\\server\share"; Windows only) dropped, then whatever
// follows the last separator. A path that leaves nothing gives ".".
std::string imageBaseName(std::string_view path, PathStyle style = nativePathStyle);

// The rule: whether an executable at `path` belongs to an admitted client:
// its base name, lowered with the Unicode lower-case mapping, contains
// clientWord. Every platform judges its owners' executables by this alone.
bool isAllowedImage(std::string_view path, PathStyle style = nativePathStyle);

// The whole check for one connection over single-owner lookups: nullopt
// (the remote address was not an IPv4 endpoint), an undetermined owner, an
// unreadable path and a name without the word all refuse.
bool admitsConnection(const std::optional<Connection>& connection, const Lookups& lookups,
                      PathStyle style = nativePathStyle);

}  // namespace procid
