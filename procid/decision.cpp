#include "procid/lookups.hpp"

#include "procid/lowercase.hpp"

namespace procid {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading volume name: a drive ("C:") or a UNC share
// ("\\server\share", either separator). Device paths such as "\\?\C:\x"
// come out as the share form "\\?\C:", which is what matters here: only a
// path with nothing after its volume depends on where the volume ends.
std::size_t volumeNameLength(std::string_view path) {
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':')
        return 2;
    if (path.size() < 5 || !isSeparator(path[0]) || !isSeparator(path[1]) || isSeparator(path[2]))
        return 0;
    std::size_t serverEnd = 2;
    while (serverEnd < path.size() && !isSeparator(path[serverEnd]))
        ++serverEnd;
    if (serverEnd + 1 >= path.size() || isSeparator(path[serverEnd + 1]))
        return 0;
    std::size_t shareEnd = serverEnd + 1;
    while (shareEnd < path.size() && !isSeparator(path[shareEnd]))
        ++shareEnd;
    return shareEnd;
}

}  // namespace

std::string imageBaseName(std::string_view path) {
    while (!path.empty() && isSeparator(path.back()))
        path.remove_suffix(1);
    path.remove_prefix(volumeNameLength(path));
    const auto lastSeparator = path.find_last_of("\\/");
    if (lastSeparator != std::string_view::npos)
        path.remove_prefix(lastSeparator + 1);
    if (path.empty())
        return ".";
    return std::string(path);
}

bool isAllowedImage(std::string_view path) {
    return lowerUtf8(imageBaseName(path)).find(clientWord) != std::string::npos;
}

bool admitsConnection(const std::optional<Connection>& connection, const Lookups& lookups) {
    if (!connection)
        return false;
    const std::optional<Pid> owner = lookups.getPIDFromClientPort(*connection);
    if (!owner)
        return false;
    return isAllowedImage(lookups.getProcessPath(*owner));
}

}  // namespace procid
