#pragma once
// The Windows functions the owner lookups call, bound by name at first use
// from kernel32.dll and iphlpapi.dll in the system directory.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace procid::win {

struct SystemApi {
    using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID table, PDWORD size, BOOL order, ULONG family,
                                                 TCP_TABLE_CLASS tableClass, ULONG reserved);
    using OpenProcessFn = HANDLE(WINAPI*)(DWORD access, BOOL inherit, DWORD pid);
    using QueryFullProcessImageNameWFn = BOOL(WINAPI*)(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);

    GetExtendedTcpTableFn getExtendedTcpTable = nullptr;
    OpenProcessFn openProcess = nullptr;
    QueryFullProcessImageNameWFn queryFullProcessImageNameW = nullptr;
};

// The bound functions, or nullptr when a library or a function could not be
// found. Binding is tried once, on the first call, even when several threads
// make that call together; the outcome holds for the life of the process.
const SystemApi* systemApi();

// Owns a process handle and closes it on every path.
class ProcessHandle {
public:
    explicit ProcessHandle(HANDLE handle) : handle_(handle) {}
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace procid::win
