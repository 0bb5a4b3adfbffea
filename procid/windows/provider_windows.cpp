// Windows: the TCP owner table names the process that owns this very
// connection, and its image name is read and judged. A connection's first
// request reads the table; its later requests only ask whether the process
// then admitted is still running.
//
// Why that is enough: what fixes a connection's owner for its life, and what
// can change.
// - The owner the table gives is the process that created the client's
//   socket. Windows records it when the socket is made and never changes it:
//   a socket handle passed to another process (inherited, or duplicated with
//   WSADuplicateSocket or DuplicateHandle) leaves the row naming the creator,
//   even after the creator has ended while another process still holds the
//   socket. So every later read of the table would name the same process
//   for this connection, as long as the connection lives.
// - A running process keeps its image: Windows has no exec, a process runs
//   the executable it was created from until it ends.
// - What can change: the process ends, and once no handle to it is left its
//   id can be given to a new process, which the stale row would then seem to
//   name.
// So the admitted owner's handle is kept open for the connection's life.
// While any handle is open, the process object lives on and Windows does not
// give its id to another process, so the row's id stays that process's. A
// later request is admitted when that process still runs: one
// WaitForSingleObject that does not wait (quickAdmit). Once it has ended,
// the connection is used by whoever holds the socket now, whom the table
// cannot name: the request gets a full check, and the full check refuses an
// owner that has ended. That refusal must come from the full check itself,
// not from OpenProcess failing: an ended process can still be opened while
// anyone holds a handle to it (its parent often does, and so do we), and
// its image name can still be read.
//
// Wine differs here: its table names the first Wine process found holding
// the socket's descriptor, not the creator, so under Wine the row can move
// to a process the socket was passed to, and never names an ended process.
// The check follows Windows: under Wine too, the owner the first request
// found stays the connection's owner while it runs.

#include "procid/provider.hpp"

#include "procid/lookups.hpp"
#include "procid/tcp_table.hpp"
#include "procid/utf8.hpp"
#include "procid/windows/provider_windows.hpp"
#include "procid/windows/system_api.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace procid {

struct ClientOwner {
    Connection connection;
    // The process the last full check admitted, open until the connection
    // ends (or a later full check refuses while it still runs); empty before
    // the first admission. Opened with SYNCHRONIZE, so it can be waited on.
    win::ProcessHandle owner;
};

namespace {

// 0x0410 (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ) reads the image name;
// SYNCHRONIZE lets the kept handle be waited on. Adding it opens no fewer
// processes: a process that grants 0x0410 to us (one of our user's, not
// elevated, not protected) grants everything, and the integrity and
// protection rules that keep others out deny PROCESS_VM_READ already.
constexpr DWORD ownerAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE;

std::atomic<std::uint64_t> tableReads{0};

enum class ProcessState { running, ended, unknown };

// Never waits. A handle that cannot be waited on tells nothing.
ProcessState stateOf(const win::SystemApi& api, const win::ProcessHandle& process) {
    switch (api.waitForSingleObject(process.get(), 0)) {
    case WAIT_TIMEOUT:
        return ProcessState::running;
    case WAIT_OBJECT_0:
        return ProcessState::ended;
    default:
        return ProcessState::unknown;
    }
}

// The process with this id, when it can be opened and is running; an empty
// handle otherwise. An ended process opens as long as someone holds a handle
// to it, and it must not pass for the owner: see the top of this file.
win::ProcessHandle openRunningProcess(const win::SystemApi& api, Pid pid) {
    win::ProcessHandle process(api.openProcess(ownerAccess, FALSE, pid));
    if (!process || stateOf(api, process) != ProcessState::running) return {};
    return process;
}

std::string imagePath(const win::SystemApi& api, const win::ProcessHandle& process) {
    std::array<wchar_t, 1024> name{};
    DWORD length = static_cast<DWORD>(name.size());
    if (!api.queryFullProcessImageNameW(process.get(), 0, name.data(), &length)) return {};
    const std::u16string units(name.begin(), name.begin() + std::min<std::size_t>(length, name.size()));
    return utf16ToUtf8(units);
}

}  // namespace

std::optional<Pid> getPIDFromClientPort(const Connection& connection) {
    const win::SystemApi* api = win::systemApi();
    if (api == nullptr) return std::nullopt;
    tableReads.fetch_add(1, std::memory_order_relaxed);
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
    const win::ProcessHandle process = openRunningProcess(*api, pid);
    return process ? imagePath(*api, process) : std::string();
}

std::uint64_t ownerTableReads() { return tableReads.load(std::memory_order_relaxed); }

void ClientOwnerDeleter::operator()(ClientOwner* owner) const noexcept { delete owner; }

ClientOwnerPtr newClientOwner(const Connection& connection) { return ClientOwnerPtr(new ClientOwner{connection, {}}); }

// No table read: the kept owner still runs, so the row still names it, and
// its image is the one admitted (see the top of this file).
bool quickAdmit(ClientOwner& client) {
    const win::SystemApi* api = win::systemApi();
    return api != nullptr && client.owner && stateOf(*api, client.owner) == ProcessState::running;
}

bool fullCheck(ClientOwner& client) {
    const win::SystemApi* api = win::systemApi();
    if (api == nullptr) return false;
    // The owner kept so far stays open until the lookup is done: if it has
    // ended, the row may still name its id, which therefore cannot pass to a
    // new process meanwhile; it opens as the ended process and is refused.
    win::ProcessHandle found;
    const auto openedPath = [api, &found](Pid pid) {
        found = openRunningProcess(*api, pid);
        return found ? imagePath(*api, found) : std::string();
    };
    if (admitsConnection(client.connection, Lookups{getPIDFromClientPort, openedPath})) {
        client.owner = std::move(found);
        return true;
    }
    // A refusal is not kept: a kept owner that still runs can no longer
    // admit by itself. One that has ended is kept, as it admits nothing more
    // (quickAdmit wants it running) and it keeps the id the row may still
    // name from going to a new process for as long as the connection lives.
    if (client.owner && stateOf(*api, client.owner) != ProcessState::ended) client.owner.reset();
    return false;
}

}  // namespace procid
