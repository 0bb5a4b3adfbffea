#include "procid/lookups.hpp"

#include "procid/lowercase.hpp"

namespace procid {

namespace {

// Either separator of a Windows path.
bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

std::string_view separators(PathStyle style) { return style == PathStyle::windows ? "\\/" : "/"; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading volume name: a drive ("C:") or a UNC share
// ("\\server\share", either separator). Device paths such as "\\?\C:\x"
// come out as the share form "\\?\C:", which is what matters here: only a
// path with nothing after its volume depends on where the volume ends.
std::size_t volumeNameLength(std::string_view path) {
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') return 2;
    if (path.size() < 5 || !isWindowsSeparator(path[0]) || !isWindowsSeparator(path[1]) || isWindowsSeparator(path[2]))
        return 0;
    std::size_t serverEnd = 2;
    while (serverEnd < path.size() && !isWindowsSeparator(path[serverEnd])) ++serverEnd;
    if (serverEnd + 1 >= path.size() || isWindowsSeparator(path[serverEnd + 1])) return 0;
    std::size_t shareEnd = serverEnd + 1;
    while (shareEnd < path.size() && !isWindowsSeparator(path[shareEnd])) ++shareEnd;
    return shareEnd;
}

}  // namespace

std::string imageBaseName(std::string_view path, PathStyle style) {
    const std::string_view separator = separators(style);
    while (!path.empty() && separator.find(path.back()) != std::string_view::npos) path.remove_suffix(1);
    if (style == PathStyle::windows) path.remove_prefix(volumeNameLength(path));
    const auto lastSeparator = path.find_last_of(separator);
    if (lastSeparator != std::string_view::npos) path.remove_prefix(lastSeparator + 1);
    if (path.empty()) return ".";
    return std::string(path);
}

bool isAllowedImage(std::string_view path, PathStyle style) {
    return lowerUtf8(imageBaseName(path, style)).find(clientWord) != std::string::npos;
}

bool admitsConnection(const std::optional<Connection>& connection, const Lookups& lookups, PathStyle style) {
    if (!connection) return false;
    const std::optional<Pid> owner = lookups.getPIDFromClientPort(*connection);
    if (!owner) return false;
    return isAllowedImage(lookups.getProcessPath(*owner), style);
}

}  // namespace procid
