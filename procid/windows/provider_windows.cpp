// Windows: the TCP owner table names the process that owns this very
// connection, and its image name is read and judged. Nothing is kept
// between requests: every request repeats the whole lookup.

#include "procid/provider.hpp"

#include "procid/lookups.hpp"
#include "procid/tcp_table.hpp"
#include "procid/utf8.hpp"
#include "procid/windows/provider_windows.hpp"
#include "procid/windows/system_api.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace procid {

struct ClientOwner {
    Connection connection;
};

namespace {

constexpr DWORD imageQueryAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;  // 0x0410

}  // namespace

std::optional<Pid> getPIDFromClientPort(const Connection& connection) {
    const win::SystemApi* api = win::systemApi();
    if (api == nullptr) return std::nullopt;
    const auto table = readTable([api](std::byte* buffer, std::uint32_t& size) {
        DWORD dwordSize = size;
        const DWORD result = api->getExtendedTcpTable(buffer, &dwordSize, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        size = dwordSize;
        if (result == NO_ERROR) return FetchResult::written;
        return result == ERROR_INSUFFICIENT_BUFFER ? FetchResult::tooSmall : FetchResult::failed;
    });
    if (!table) return std::nullopt;
    return findTableOwner(*table, connection);
}

std::string getProcessPath(Pid pid) {
    const win::SystemApi* api = win::systemApi();
    if (api == nullptr) return {};
    const win::ProcessHandle process(api->openProcess(imageQueryAccess, FALSE, pid));
    if (!process) return {};
    std::array<wchar_t, 1024> name{};
    DWORD length = static_cast<DWORD>(name.size());
    if (!api->queryFullProcessImageNameW(process.get(), 0, name.data(), &length)) return {};
    const std::u16string units(name.begin(), name.begin() + std::min<std::size_t>(length, name.size()));
    return utf16ToUtf8(units);
}

void ClientOwnerDeleter::operator()(ClientOwner* owner) const noexcept { delete owner; }

ClientOwnerPtr newClientOwner(const Connection& connection) { return ClientOwnerPtr(new ClientOwner{connection}); }

// Nothing on Windows is cheap enough to skip the worker pool: each check
// copies the whole system TCP table.
bool quickAdmit(ClientOwner&) { return false; }

bool fullCheck(ClientOwner& owner) {
    return admitsConnection(owner.connection, Lookups{getPIDFromClientPort, getProcessPath});
}

}  // namespace procid
