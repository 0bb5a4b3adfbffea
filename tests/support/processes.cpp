/*
 * Starts programs with posix_spawn and keeps each pid in an owner that signals and reaps it at
 * most once. Spawning merges the environment, sets up the standard streams and resets SIGPIPE
 * before handing the pid over. Capturing output builds on this with a pipe, whose write end the
 * parent must close before it can read to the end.
 */
#include "support/processes.hpp"

#include "support/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

namespace relay_test {

void Child::stop() { end(SIGTERM); }

std::chrono::milliseconds cpuTime(pid_t pid) {
    // Cutting at the last ')' keeps a command name such as "a) b" from shifting the fields. The
    // loop skips fields 3 to 13, so the next two are user and system time in clock ticks: 250
    // ticks at 100 a second give 2500 ms.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces; the fields after it are plain.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) fields >> field;  // state ... cmajflt
    long long user = 0, system = 0;
    fields >> user >> system;
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

void Child::kill() { end(SIGKILL); }

void Child::end(int signal) {
    // The guard matters because kill() with 0 or -1 would signal the whole process group or every
    // process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    wait();
}

int Child::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // The pid is cleared before the outcome is known, so a reaped number, which the system may
    // reuse, is not signalled or waited for again. A second call returns -1.
    const pid_t done = ::waitpid(std::exchange(pid_, -1), &status, 0);
    if (done <= 0) return -1;
    // A process ended by SIGTERM (15) yields 143, as in a shell.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Redirect pipeEnds(int inFd, int outFd) {
    Redirect redirect;
    redirect.inFd = inFd;
    redirect.outFd = outFd;
    return redirect;
}

Child spawn(const fs::path& program, const std::vector<std::string>& args, const Redirect& redirect,
            const std::vector<std::string>& env) {
    std::vector<std::string> environment;
    // Inherited entries whose name also appears in `env` are left out, so the child doesn't see a
    // name twice.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& extra : env)
            if (extra.substr(0, extra.find('=')) == name) replaced = true;
        if (!replaced) environment.push_back(entry);
    }
    // "NAME=" has already dropped the inherited entry above and is not added itself, which removes
    // the variable. Entries must not be empty, as back() reads their last character.
    for (const auto& extra : env)
        if (extra.back() != '=') environment.push_back(extra);

    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // The pointers refer into argvText and environment, so both must be complete before this and
    // stay untouched until the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor wins over a path, and with neither the child reads /dev/null. The copy made by
    // dup2 survives exec even though the pipe's own ends are close-on-exec.
    if (redirect.inFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, redirect.inFd, 0);
    else if (!redirect.in.empty())
        posix_spawn_file_actions_addopen(&actions, 0, redirect.in.c_str(), O_RDONLY, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (redirect.outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, redirect.outFd, 1);
    else if (!redirect.out.empty())
        posix_spawn_file_actions_addopen(&actions, 1, redirect.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!redirect.err.empty())
        posix_spawn_file_actions_addopen(&actions, 2, redirect.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test process ignores SIGPIPE (see sockets.cpp); a child starts
    // with the default, as any launcher would give it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    require(rc == 0, "spawning " + program.string());
    return Child(pid);
}

std::string outputOf(const fs::path& program, const std::vector<std::string>& args) {
    Pipe out;
    Child child = spawn(program, args, pipeEnds(-1, out.write.get()));
    // While the parent held a write end, the read below would never see end of file.
    out.write.reset();
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out.read.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    // Waiting comes after reading: a child with more output than the pipe holds would otherwise
    // block forever.
    child.wait();
    return text;
}

fs::path findProgram(const std::string& name) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

Pipe::Pipe() {
    int fds[2];
    // Close-on-exec keeps other children from inheriting an end and so holding the pipe open.
    require(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
    read = Fd(fds[0]);
    write = Fd(fds[1]);
}

std::string readUntil(int fd, const std::string& text, std::chrono::milliseconds limit) {
    std::string seen;
    auto end = std::chrono::steady_clock::now() + limit;
    // All the text so far is searched, so a match split over two reads is found. Polling in 50 ms
    // slices lets the limit be noticed while the descriptor is silent.
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
}

}  // namespace relay_test
