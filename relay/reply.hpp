#pragma once
// What every relay shares (over HTTP/1.1, over HTTP/2, or
// over an upgraded connection): the request as Beast writes it upstream,
// the reply head made from an upstream answer, the 502 for an answer that
// never came, and the log line for an answer that broke off.

#include "http/limits.hpp"
#include "relay/field_rules.hpp"
#include "relay/outgoing.hpp"
#include "server/exchange.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <string>

namespace transport {
class Upstream;
}  // namespace transport

namespace relay {

// One attempt at relaying an exchange's request to the upstream, over what
// the upstream lent it; `resent`: an attempt before it got no answer.
// `continueWait` is how long the upstream has to ask for a body the client
// offered with "Expect: 100-continue".
struct Attempt {
    server::Exchange& exchange;
    transport::Upstream& upstream;
    const OutgoingRequest& request;
    bool resent;
    std::chrono::milliseconds continueWait;
};

// More informational (1xx) answers than this to one request end it with 502:
// an upstream could otherwise keep a client busy with them for ever.
using httpcore::maxInterimAnswers;

// The most an upstream's answer head may hold (each informational one too,
// and the trailers apart), over HTTP/1.1 and HTTP/2: as much as a request
// head the server reads.
inline constexpr std::size_t maxAnswerHeadBytes = httpcore::maxHeadBytes;

// The request as it goes up over HTTP/1.1: its head from the relay's copy
// (upstreamFields), its body framed as the client's was (by length, or
// chunked when the length is unknown).
boost::beast::http::request<boost::beast::http::buffer_body> upstreamRequest(const OutgoingRequest& out,
                                                                             std::optional<std::uint64_t> bodyLength,
                                                                             RequestUse use);

// The bytes of a request head as it goes up, blank line included.
std::size_t headBytes(const boost::beast::http::request_header<>& head);

// The longest request head sent upstream, over HTTP/1.1 and HTTP/2 alike:
// the longest the server reads. A head the relay lengthened past it (a long
// target path, its own fields) is refused rather than sent.
inline constexpr std::size_t maxUpstreamHeadBytes = httpcore::maxHeadBytes;

// Answers 431 and logs it when `bytes` of request head are more than goes
// upstream; false when the head fits.
boost::asio::awaitable<bool> refuseLargeHead(server::Exchange& exchange, std::size_t bytes);

// The reply's head for an upstream answer: its fields as the final part
// passes them (answerFields), the announced trailers listed in Trailer.
// `flushEach` tells whether each body piece must reach the client at once
// (an event stream, or a body of unknown length). Fails when the trailer names are
// more than one field holds, and when a body follows (`headRequest` false,
// a status that has one) in a transfer coding other than chunked: the
// client would get the coded bytes with no coding named.
boost::system::result<server::ResponseHead, std::string> replyHead(unsigned status, const Fields& fields,
                                                                   bool headRequest, bool& flushEach);

// Logs "http: proxy error: <description>" and answers 502 with an empty
// body, unless a head has already left for the client (the reply is then
// abandoned); a head still held back is taken back for the 502.
// The credentials sent upstream never reach the log.
boost::asio::awaitable<void> badGateway(server::Exchange& exchange, const OutgoingRequest& sent,
                                        const std::string& description);

// The log line for an answer that broke off while its body was copied.
void logReadFailure(const OutgoingRequest& sent, const std::string& description);

}  // namespace relay
