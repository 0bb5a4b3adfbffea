#pragma once
// The Windows functions the owner lookups call, bound by name at first use
// from kernel32.dll and iphlpapi.dll in the system directory.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <utility>

namespace procid::win {

struct SystemApi {
    using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID table, PDWORD size, BOOL order, ULONG family,
                                                 TCP_TABLE_CLASS tableClass, ULONG reserved);
    using OpenProcessFn = HANDLE(WINAPI*)(DWORD access, BOOL inherit, DWORD pid);
    using QueryFullProcessImageNameWFn = BOOL(WINAPI*)(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);
    using WaitForSingleObjectFn = DWORD(WINAPI*)(HANDLE object, DWORD milliseconds);

    GetExtendedTcpTableFn getExtendedTcpTable = nullptr;
    OpenProcessFn openProcess = nullptr;
    QueryFullProcessImageNameWFn queryFullProcessImageNameW = nullptr;
    WaitForSingleObjectFn waitForSingleObject = nullptr;
};

// The bound functions, or nullptr when a library or a function could not be
// found. Binding is tried once, on the first call, even when several threads
// make that call together; the outcome holds for the life of the process.
const SystemApi* systemApi();

// Owns a process handle and closes it on every path. OpenProcess gives
// nullptr on failure, so that is the empty handle.
class ProcessHandle {
public:
    ProcessHandle() = default;
    explicit ProcessHandle(HANDLE handle) : handle_(handle) {}
    ProcessHandle(ProcessHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ProcessHandle& operator=(ProcessHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle() { reset(); }

    void reset() {
        if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
    }
    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace procid::win
