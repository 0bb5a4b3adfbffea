/*
 * Makes program copies that carry the accepted name, and starts them as processes that can inherit
 * the client end of a loopback connection.
 */
#include "support/client_processes.hpp"

namespace relay_test {

fs::path copyProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return to;
}

fs::path clientCopy(const std::string& program, const fs::path& dir) {
    const fs::path to = dir / ("quorvantelix-" + program);
    if (fs::exists(to)) return to;
    const fs::path from = findProgram(program);
    require(!from.empty(), "finding " + program);
    return copyProgram(from, to);
}

Child startHolder(const fs::path& exe) { return spawn(exe, {"600"}); }

Child holdingConnection(const fs::path& exe, std::uint16_t port, bool mapped) {
    // The socket must be inheritable and open while spawn runs; `client` goes on return, which
    // leaves the holder with the only copy.
    const Fd client = connectLoopback(port, {.inheritable = true, .mapped = mapped});
    return startHolder(exe);
}

}  // namespace relay_test
