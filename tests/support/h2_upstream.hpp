#pragma once
// An HTTP/2 upstream spoken to with prior knowledge (no TLS), driven by
// nghttp2's server side: what nginx cannot send over HTTP/2 (informational
// answers, trailers, resets, refusals) on demand.

#include "support/raw_upstream.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace relay_test {

using H2Fields = std::vector<std::pair<std::string, std::string>>;

struct H2Request {
    std::int32_t stream = 0;
    H2Fields fields;  // pseudo-fields first, as received
    std::string body;
    bool complete = false;  // the request's END_STREAM came
    std::string field(const std::string& name) const;
};

// What the upstream sends for a request, in this order.
struct H2Answer {
    std::vector<std::pair<unsigned, H2Fields>> interim;
    unsigned status = 0;  // 0: only the interim heads now; asked again when the request is complete
    H2Fields fields;
    std::string body;
    bool endless = false;  // the body repeats without end
    H2Fields trailers;
    std::uint32_t reset = 0;           // not 0: the stream is reset with this code instead
    std::uint32_t resetAfterHead = 0;  // not 0: the head goes, then the stream is reset with this code
    // When given, runs on the connection's thread once the head has been
    // sent, and the body follows when it returns.
    std::function<void()> beforeBody;
};

class H2Upstream {
public:
    // `answer` is asked when a request's head is complete, and once more
    // when its body is, until it gives a status. `maxStreams`: the
    // SETTINGS_MAX_CONCURRENT_STREAMS it announces.
    using Handler = std::function<H2Answer(const H2Request&)>;
    // `goAwayAtOnce`: each connection sends GOAWAY (last stream 0) right
    // after its SETTINGS, as a server that is draining does.
    explicit H2Upstream(Handler answer, std::uint32_t maxStreams = 100, bool goAwayAtOnce = false);
    std::uint16_t port() const { return raw_.port(); }
    int connections() const { return raw_.connections(); }
    // The error code of every stream closed so far, in order.
    std::vector<std::uint32_t> closedStreams() const;
    int requests() const;
    // Body bytes handed to nghttp2 for sending, over all streams.
    std::uint64_t bodyBytesSent() const { return bodySent_; }

private:
    void serve(Conn& conn);
    Handler answer_;
    std::uint32_t maxStreams_;
    bool goAwayAtOnce_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> closed_;
    int requests_ = 0;
    std::atomic<std::uint64_t> bodySent_{0};
    RawUpstream raw_;  // last: its threads stop before the rest goes
};

}  // namespace relay_test
