#pragma once
// One HTTP/2 connection to the upstream, spoken by nghttp2: one reader and
// one writer coroutine, and the streams (one request each) that share it.
//
// Flow control is the relay's, both ways: the upstream may send a stream
// no more than its window ahead of what the client has taken (consumed()),
// and a request body goes up only as the upstream's windows open, one piece
// from the client at a time. The connection's window opens again as bytes
// arrive: what is buffered is bounded by the streams' windows, and a
// stalled stream never holds back another.
//
// Runs on the event loop's thread. No nghttp2 callback throws; failures
// come back as values and as a stream's failure().

#include "http/limits.hpp"
#include "io/wakeup.hpp"
#include "transport/resend.hpp"
#include "transport/settings.hpp"
#include "transport/upstream_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct nghttp2_session;

namespace transport {

class H2Session;

// An answer head: an informational one or the final one.
struct H2Head {
    unsigned status = 0;
    boost::beast::http::fields fields;  // names as they came: lower case
};

// One request and its answer. What the upstream sent waits here until the
// relay takes it; changed() wakes the relay's answer loop, bodyTaken() its
// request-body loop.
class H2Stream {
public:
    explicit H2Stream(const boost::asio::any_io_executor& executor) : changed_(executor), bodyTaken_(executor) {}
    H2Stream(const H2Stream&) = delete;
    H2Stream& operator=(const H2Stream&) = delete;

    // --- the answer, as received ---
    // The heads come in order: informational ones, then the final one.
    bool hasHead() const { return !heads_.empty(); }
    H2Head takeHead();  // only when hasHead()
    // Body bytes not taken yet. takeData() swaps them into `into`, whose
    // old bytes are dropped: two buffers take turns, and neither is copied.
    bool hasData() const { return !data_.empty(); }
    void takeData(std::string& into);
    const boost::beast::http::fields& trailers() const { return trailers_; }  // once ended()
    // The upstream ended the stream: all of the answer is here.
    bool ended() const { return ended_; }
    // Not empty: the stream ended otherwise; unanswered() tells what became
    // of the request.
    const std::string& failure() const { return failure_; }
    Unanswered unanswered() const { return unanswered_; }
    // Notified at any news above; the relay notifies it too, to look again.
    io::Wakeup& changed() { return changed_; }

    // The client took `bytes` of the body: the upstream may send as many more.
    void consumed(std::size_t bytes);

    // --- the request body ---
    // The next piece goes up as the upstream's window allows; bodyTaken()
    // wakes when all of it is in frames (bodyPending() false).
    void sendBody(std::string piece);
    void endBody();  // the last piece was sent: END_STREAM
    bool bodyPending() const { return bodyAt_ < body_.size(); }
    io::Wakeup& bodyTaken() { return bodyTaken_; }

    // The relay is done with the stream: unless the upstream ended it, it is
    // reset (RST_STREAM CANCEL); what was received and not taken is given
    // back to the connection's window.
    void cancel();

private:
    friend class H2Session;
    void fail(std::string why, Unanswered what = Unanswered::otherwise);

    std::deque<H2Head> heads_;
    std::string data_;
    boost::beast::http::fields trailers_;
    bool ended_ = false;
    std::string failure_;
    Unanswered unanswered_ = Unanswered::otherwise;  // with failure_
    io::Wakeup changed_;

    std::weak_ptr<H2Session> session_;
    std::int32_t id_ = -1;
    bool closed_ = false;  // nghttp2 is done with it
    bool finalSeen_ = false;
    bool heardAny_ = false;    // a byte of an answer came
    bool inTrailers_ = false;  // the header block under way is the trailers
    H2Head block_;             // the header block under way
    std::size_t blockBytes_ = 0;
    std::size_t unconsumed_ = 0;  // received and not given back to the windows

    std::string body_;  // the piece going up
    std::size_t bodyAt_ = 0;
    bool bodyEnded_ = false;
    bool deferred_ = false;  // nghttp2 waits for the next piece
    io::Wakeup bodyTaken_;
};

// A request field as it goes up; names already in lower case.
struct H2Field {
    std::string name;
    std::string value;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
public:
    struct Limits {
        // The answer head bound (each informational head, the final head, and
        // the trailers each): name and value bytes, plus 4 per field, as the
        // head would be written in HTTP/1.1. The relay gives its own.
        std::size_t maxHeadBytes = httpcore::maxHeadBytes;
        // About what TCP's own buffers let an HTTP/1.1 connection have in
        // flight, so that a distant upstream is no slower over HTTP/2.
        std::uint32_t streamWindow = 4 << 20;
        std::uint32_t connectionWindow = 64 << 20;
        Http2Liveness liveness = {};
    };

    // A session over `stream`; start() begins its reading and writing.
    // `changed` is called whenever streams may now be opened on it, or it
    // became idle or unusable.
    static std::shared_ptr<H2Session> make(UpstreamStream stream, Limits limits, std::function<void()> changed);
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    void start();
    // Ends the connection at once; every open stream fails.
    void close(const std::string& why);

    // Whether new streams may go on it: alive, no GOAWAY, the upstream's
    // SETTINGS received, fewer streams open than it allows.
    bool hasRoom() const;
    bool usable() const { return !dead_ && !goaway_; }
    bool settled() const { return settingsReceived_; }
    bool idle() const { return streams_.empty(); }
    // How many streams the upstream allows at once (SETTINGS, RFC 9113
    // 6.5.2: 0 too means full, not unlimited).
    std::uint32_t allowedStreams() const;
    // Whether a stream was ever opened on it.
    bool carried() const { return carried_; }
    // Why it takes no new stream (GOAWAY, or what ended it); "" while usable.
    std::string unusableBecause() const;

    // Whether the upstream was heard from lately enough to take a stream
    // (see Limits::stale). When it was not, a PING goes (one at a time),
    // and `changed` is called when the answer, or the end, comes.
    bool provenAlive();
    // What was heard before now proves nothing (the machine slept, or its
    // addresses changed): the next stream waits for a PING's answer, and
    // open streams get one soon.
    void distrust();

    // A new stream for a request with these pseudo-header and header fields;
    // `withBody`: its body follows through H2Stream::sendBody.
    boost::system::result<std::shared_ptr<H2Stream>, std::string> open(const std::vector<H2Field>& fields,
                                                                       bool withBody);

    // What the reader does with bytes read, apart from the socket (for the
    // fuzzer): false when the session failed. Then what is due to go out.
    bool received(const std::uint8_t* bytes, std::size_t size);
    std::string takeOutput(std::size_t atMost);

    // The idle timer's place, kept by the pool.
    boost::asio::steady_timer& idleTimer() { return idleTimer_; }

private:
    H2Session(UpstreamStream stream, Limits limits, std::function<void()> changed);
    struct Callbacks;
    friend class H2Stream;

    boost::asio::awaitable<void> readLoop(std::shared_ptr<H2Session> self);
    boost::asio::awaitable<void> writeLoop(std::shared_ptr<H2Session> self);
    void kick() { wantWrite_.notify(); }
    void notifyChanged();
    void streamClosed(std::int32_t id, std::uint32_t code);
    void failAll(const std::string& why, bool silent = false);
    boost::asio::awaitable<void> livenessLoop(std::shared_ptr<H2Session> self);
    void checkLiveness();
    void ping();

    UpstreamStream stream_;
    Limits limits_;
    std::function<void()> changed_;
    std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    io::Wakeup wantWrite_;
    boost::asio::steady_timer idleTimer_;
    boost::asio::steady_timer liveness_;
    std::chrono::steady_clock::time_point heard_;                    // the last bytes from the upstream
    std::optional<std::chrono::steady_clock::time_point> pingSent_;  // a PING not answered yet
    bool distrusted_ = false;                                        // what was heard before proves nothing now
    bool dead_ = false;
    bool goaway_ = false;
    bool settingsReceived_ = false;
    bool carried_ = false;
    std::string failure_;
};

}  // namespace transport
