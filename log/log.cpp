#include "log/log.hpp"

#include "io/clock.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace logging {

std::string formatLogLine(const std::tm& t, std::string_view message) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::string line = stamp;
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

namespace {

std::tm localNow() { return io::calendarTime(std::time(nullptr), /*utc=*/false); }

// Raw writes, not stdio: a write that blocks must hold no lock that exit()
// needs, and the bytes go out as they are (no CR LF on Windows).
#ifdef _WIN32
bool writeAll(std::string_view text) {
    // A windowed program started without a standard error has none.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return false;
    while (!text.empty()) {
        DWORD written = 0;
        const auto size = static_cast<DWORD>((std::min<std::size_t>)(text.size(), 1 << 20));
        if (!WriteFile(err, text.data(), size, &written, nullptr) || written == 0) return false;
        text.remove_prefix(written);
    }
    return true;
}
#else
bool writeAll(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
#endif

// Lines wait here for a writer thread of their own, so that no caller ever
// waits on standard error: a parent that reads it late, or only at exit,
// would otherwise stop the event loop, and every connection with it, at the
// first line its pipe cannot take. While the queue is full, lines are
// dropped and counted, and the count is logged once the sink takes lines
// again.
class Sink {
public:
    Sink() {
        try {
            std::thread([this] { run(); }).detach();
            threaded_ = true;
        } catch (const std::system_error&) {
            // Without a thread, lines are written where they are made.
        }
    }

    void push(std::string line) {
        if (!threaded_) {
            std::lock_guard lock(mutex_);
            writeAll(line);
            return;
        }
        std::lock_guard lock(mutex_);
        if (queuedBytes_ + line.size() > maxQueuedBytes && !lines_.empty()) {
            ++dropped_;
            return;
        }
        queuedBytes_ += line.size();
        lines_.push_back(std::move(line));
        ++queued_;
        wake_.notify_one();
    }

    // Waits until every line queued so far has been written (or failed to
    // be), at most `limit`.
    void flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = queued_;
        written_.wait_for(lock, limit, [&] { return done_ >= target; });
    }

private:
    static constexpr std::size_t maxQueuedBytes = 256 * 1024;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !lines_.empty(); });
            std::deque<std::string> batch;
            batch.swap(lines_);
            queuedBytes_ = 0;
            const std::uint64_t dropped = std::exchange(dropped_, 0);
            lock.unlock();
            std::string text;
            for (const auto& line : batch) text += line;
            // The lines were dropped after the batch was queued.
            if (dropped > 0) text += formatLogLine(localNow(), "log: " + std::to_string(dropped) + " lines dropped");
            writeAll(text);
            lock.lock();
            done_ += batch.size();
            written_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<std::string> lines_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t queued_ = 0;  // lines queued since the start
    std::uint64_t done_ = 0;    // of them, those the writer has finished
    bool threaded_ = false;
};

Sink& sink() {
    // Never destroyed: the writer thread may still be using it while the
    // process exits.
    static Sink* const instance = new Sink;
    return *instance;
}

}  // namespace

void logLine(std::string_view message) { sink().push(formatLogLine(localNow(), message)); }

void logFatal(std::string_view message) {
    logLine(message);
    // Bounded: a standard error that takes nothing must not keep the
    // process from ending.
    sink().flush(std::chrono::seconds(2));
    std::exit(1);
}

}  // namespace logging
