#pragma once
// Child processes: started with chosen standard streams and environment,
// stopped and reaped when their owner goes; programs found in the system's
// folders; pipes and reading from them with a time limit.

#include "support/basics.hpp"
#include "support/sockets.hpp"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace relay_test {

struct Redirect {
    fs::path in, out, err;  // empty: inherit
    int outFd = -1;         // a pipe end for standard output, when set
    int inFd = -1;          // a pipe end for standard input, when set
};

// A started process, asked to end (SIGTERM) and reaped when the object goes.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    // Asks the process to end (SIGTERM) and reaps it.
    void stop();
    // Ends the process at once (SIGKILL), whatever it does with signals,
    // and reaps it: its descriptors are closed when this returns.
    void kill();
    // The exit status, 128 + signal, or -1 when there is no child to wait for.
    int wait();

private:
    void end(int signal);
    pid_t pid_ = -1;
};

// Standard input from `inFd` and standard output to `outFd`: pipe ends, -1
// for a stream left as it is without a redirect.
Redirect pipeEnds(int inFd, int outFd = -1);

// Starts `program` with `args`, the environment plus `env` (NAME=value;
// an entry "NAME=" with nothing after it removes NAME).
Child spawn(const fs::path& program, const std::vector<std::string>& args, const Redirect& redirect = {},
            const std::vector<std::string>& env = {});

// Runs `program` to its end and returns what it wrote to standard output.
std::string outputOf(const fs::path& program, const std::vector<std::string>& args);

// `name` in the system's program folders, or empty.
fs::path findProgram(const std::string& name);

// The CPU time `pid` has used so far (user and system), from
// /proc/<pid>/stat: what a test of work done measures, since a busy machine
// stretches wall-clock time but not this.
std::chrono::milliseconds cpuTime(pid_t pid);

// A pipe whose ends close themselves.
struct Pipe {
    Pipe();
    Fd read, write;
};

// Reads from `fd` until `text` has been seen or `limit` passed; returns all
// that was read.
std::string readUntil(int fd, const std::string& text, std::chrono::milliseconds limit = 10s);

}  // namespace relay_test
