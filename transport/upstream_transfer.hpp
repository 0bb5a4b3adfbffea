#pragma once
// One request to the upstream through curl, with both bodies streamed: the
// request body is handed over piece by piece as curl asks for it, and the
// answer's interim heads, head, body and trailers are taken as they arrive.
// Curl pauses whenever the taker falls behind, so little is ever held.
//
// Runs on the event loop's thread. The state changes wake two coroutines:
// the one writing the reply (replyEvents) and the one feeding the request
// body (bodyEvents).

#include "io/wakeup.hpp"
#include "transport/answer_head.hpp"
#include "transport/upstream.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transport {

// A request as it is handed to curl: already rewritten and filtered.
struct UpstreamRequest {
    std::string method;
    std::string target;                    // "/path?query", appended to the upstream's origin
    std::vector<std::string> headerLines;  // "Name: value", in order
    std::optional<std::uint64_t> bodyLength;  // 0: no body; nullopt: length unknown
    // The client waits for "100 Continue" before it sends the body: the body
    // is asked for once the upstream sends its 100, or after a short wait.
    bool expectContinue = false;
};

// The size of the head curl writes for `request`, less the lines curl adds
// itself: the request line (with `origin` before the target, as a proxy is
// sent it), the header lines, the blank line.
std::size_t requestHeadBytes(const UpstreamRequest& request, std::string_view origin);

class UpstreamTransfer {
public:
    // More informational answers than this end the transfer.
    static constexpr int maxInterim = 5;
    // Curl 7.88 builds a request head in a buffer of at most 1 MiB and fails
    // the transfer as "Out of memory" when it does not fit. requestHeadBytes
    // may be this much: the 4 KiB kept back hold curl's own lines (the
    // body's framing, a proxy's).
    static constexpr std::size_t maxRequestHeadBytes = 1024 * 1024 - 4096;
    // How much of the answer's body is held before curl pauses: one piece
    // of curl's read size is always taken.
    static constexpr std::size_t bodyBufferBytes = 128 * 1024;

    explicit UpstreamTransfer(Upstream& upstream);
    ~UpstreamTransfer();
    UpstreamTransfer(const UpstreamTransfer&) = delete;
    UpstreamTransfer& operator=(const UpstreamTransfer&) = delete;

    // Hands the request to curl.
    boost::system::result<void, std::string> start(const UpstreamRequest& request);
    // Ends the transfer now; `reason` becomes its failure.
    void cancel(const std::string& reason);

    // --- the answer ---
    io::Wakeup& replyEvents() { return replyEvents_; }
    std::optional<UpstreamHead> takeInterim();
    bool headReady() const { return head_.has_value(); }
    UpstreamHead takeHead() { return std::move(*head_); }
    bool hasBody() const { return !down_.empty(); }
    // Swaps the buffered body bytes into `into`, which must be empty, and
    // lets curl go on.
    void takeBody(std::string& into);
    bool finished() const { return phase_ == Phase::finished; }
    bool succeeded() const { return finished() && result_ == CURLE_OK; }
    const std::string& failure() const { return failure_; }
    // The trailers, once finished; a failure when they do not read strictly.
    boost::system::result<boost::beast::http::fields, std::string> takeTrailers() { return reader_.takeTrailers(); }

    // --- the request body ---
    io::Wakeup& bodyEvents() { return bodyEvents_; }
    // The body is wanted: curl asked for it, and the upstream either asked
    // for it too (100 Continue), or was given the time to, or was not asked.
    // Never true once the upstream answered while it was still to ask.
    bool bodyRequested() const { return upload_ != Upload::notAsked && !awaitingContinue_ && !bodyWithheld_; }
    // The body may be read from the client now (called once the client has
    // been told to go on).
    void allowBody();
    // Another piece is welcome: allowed, still running, and room left.
    bool wantsBody() const;
    void supplyBody(const char* data, std::size_t size);
    void endBody();
    void failBody(const std::string& reason);

private:
    enum class Phase { idle, running, finished };
    // The request body's course: curl has not asked for it yet; has asked
    // (the client may still wait for its 100 Continue); may have it; has all
    // of it; or reading it from the client failed.
    enum class Upload { notAsked, asked, allowed, ended, failed };

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onRead(char* data, std::size_t size, std::size_t count, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);

    bool headerLine(std::string_view line);
    std::size_t takeAnswerBody(char* data, std::size_t n);
    std::size_t giveRequestBody(char* data, std::size_t room);
    void failInCallback(const char* what);
    void finish(CURLcode result);
    void updatePause();
    void awaitContinue();
    void stopAwaitingContinue();
    void withholdBody();

    Upstream& upstream_;
    CurlEasyPtr easy_;
    CurlHeaderList headers_;
    HandshakeDeadline deadline_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    Phase phase_ = Phase::idle;
    CURLcode result_ = CURLE_OK;
    std::string failure_;
    std::string ownFailure_;  // a reason set here, preferred over curl's text

    io::Wakeup replyEvents_;
    io::Wakeup bodyEvents_;

    AnswerHeadReader reader_;
    int interimCount_ = 0;
    std::deque<UpstreamHead> interim_;
    std::optional<UpstreamHead> head_;
    std::string down_;
    bool downPaused_ = false;

    // HEAD with a body: curl would read it as another method's answer, so
    // the transfer ends with the answer's head.
    bool endsWithHead_ = false;
    bool answerComplete_ = false;

    bool expectContinue_ = false;
    bool awaitingContinue_ = false;
    bool bodyWithheld_ = false;
    boost::asio::steady_timer continueTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by a late timer handler

    Upload upload_ = Upload::notAsked;
    std::string up_;
    std::size_t upOffset_ = 0;
    bool upPaused_ = false;
    bool upStarted_ = false;  // body bytes have left for the upstream
};

}  // namespace transport
