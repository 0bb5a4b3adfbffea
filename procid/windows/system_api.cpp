#include "procid/windows/system_api.hpp"

#include <optional>

namespace procid::win {

namespace {

// Loaded from the system directory only, so that a DLL of the same name next
// to the program or in the current directory is never picked up. Modules
// stay loaded for the life of the process.
HMODULE loadSystemLibrary(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

template <typename Function>
bool bind(HMODULE module, const char* name, Function& function) {
    // GetProcAddress hands out a generic function pointer; going through
    // void(*)() keeps the compiler from warning about the cast.
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return function != nullptr;
}

std::optional<SystemApi> bindSystemApi() {
    const HMODULE kernel32 = loadSystemLibrary(L"kernel32.dll");
    const HMODULE iphlpapi = loadSystemLibrary(L"iphlpapi.dll");
    if (kernel32 == nullptr || iphlpapi == nullptr) return std::nullopt;
    SystemApi api;
    if (!bind(iphlpapi, "GetExtendedTcpTable", api.getExtendedTcpTable) ||
        !bind(kernel32, "OpenProcess", api.openProcess) ||
        !bind(kernel32, "QueryFullProcessImageNameW", api.queryFullProcessImageNameW) ||
        !bind(kernel32, "WaitForSingleObject", api.waitForSingleObject))
        return std::nullopt;
    return api;
}

}  // namespace

const SystemApi* systemApi() {
    // A function-local static is initialised exactly once, and threads that
    // arrive meanwhile wait for it.
    static const std::optional<SystemApi> api = bindSystemApi();
    return api ? &*api : nullptr;
}

}  // namespace procid::win
