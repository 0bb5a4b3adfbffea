#pragma once
// One request to an upstream through curl, with both bodies streamed: the
// request body is handed over piece by piece as curl asks for it, and the
// answer's interim heads, head, body and trailers are taken as they arrive.
// Curl pauses whenever the taker falls behind, so little is ever held.
//
// Runs on the CurlMulti's thread. The state changes wake two coroutines: the
// one writing the reply (replyEvents) and the one feeding the request body
// (bodyEvents).

#include "net/answer_head.hpp"
#include "net/curl_handles.hpp"
#include "net/curl_multi.hpp"
#include "net/handshake_deadline.hpp"
#include "net/transport_settings.hpp"
#include "net/wakeup.hpp"

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace net {

// A request as it is handed to curl: already rewritten and filtered.
struct UpstreamRequest {
    std::string method;
    std::string url;                       // scheme://host/target, never with user information
    std::vector<std::string> headerLines;  // "Name: value", in order
    std::optional<std::uint64_t> bodyLength;  // 0: no body; nullopt: length unknown
    std::string proxy;                     // "" for a direct connection
};

class UpstreamTransfer {
public:
    // More informational answers than this end the transfer.
    static constexpr int kMaxInterim = 5;
    // How much of the answer's body is held before curl pauses: one piece
    // of curl's read size is always taken (see applyTransportSettings).
    static constexpr std::size_t kBodyBuffer = 128 * 1024;

    UpstreamTransfer(CurlMulti& multi, const TransportSettings& settings);
    ~UpstreamTransfer();
    UpstreamTransfer(const UpstreamTransfer&) = delete;
    UpstreamTransfer& operator=(const UpstreamTransfer&) = delete;

    // Hands the request to curl; the failure's description when it cannot.
    std::optional<std::string> start(const UpstreamRequest& request);
    // Ends the transfer now; `reason` becomes its failure.
    void cancel(const std::string& reason);

    // --- the answer ---
    Wakeup& replyEvents() { return replyEvents_; }
    std::optional<UpstreamHead> takeInterim();
    bool headReady() const { return head_.has_value(); }
    UpstreamHead takeHead();
    bool hasBody() const { return !down_.empty(); }
    // Swaps the buffered body bytes into `into`, which must be empty, and
    // lets curl go on.
    void takeBody(std::string& into);
    bool finished() const { return finished_; }
    bool succeeded() const { return finished_ && result_ == CURLE_OK; }
    const std::string& failure() const { return failure_; }
    // The trailers, once finished; a failure when they do not read strictly.
    boost::system::result<boost::beast::http::fields, std::string> takeTrailers() {
        return reader_.takeTrailers();
    }

    // --- the request body ---
    Wakeup& bodyEvents() { return bodyEvents_; }
    // Curl asked for body bytes at least once.
    bool bodyRequested() const { return bodyRequested_; }
    // The body may be read from the client now (set once the client has
    // been told to go on).
    void allowBody();
    // Another piece is welcome: allowed, still running, and room left.
    bool wantsBody() const;
    void supplyBody(const char* data, std::size_t size);
    void endBody();
    void failBody(const std::string& reason);

private:
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onRead(char* data, std::size_t size, std::size_t count, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);

    bool headerLine(std::string_view line);
    std::size_t writeLine(char* data, std::size_t n);
    std::size_t readBody(char* data, std::size_t room);
    void failInCallback(const char* what);
    void finish(CURLcode result);
    void updatePause();
    void wakeBoth();

    CurlMulti& multi_;
    const TransportSettings& settings_;
    CurlEasyPtr easy_;
    CurlHeaderList headers_;
    HandshakeDeadline deadline_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    bool added_ = false;

    Wakeup replyEvents_;
    Wakeup bodyEvents_;

    AnswerHeadReader reader_;
    int interimCount_ = 0;
    std::deque<UpstreamHead> interim_;
    std::optional<UpstreamHead> head_;

    std::string down_;
    bool downPaused_ = false;

    std::string up_;
    std::size_t upOffset_ = 0;
    bool upPaused_ = false;
    bool upEnded_ = false;
    bool upFailed_ = false;
    bool upStarted_ = false;  // body bytes were handed to curl
    bool bodyRequested_ = false;
    bool bodyAllowed_ = false;

    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    std::string failure_;
    std::string ownFailure_;  // a reason set here, preferred over curl's text
};

// Curl's description of a failed transfer.
std::string describeCurlFailure(CURLcode result, const char* errorBuffer);

}  // namespace net
