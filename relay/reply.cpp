/*
 * Builds the request head for the upstream and the reply head for the client, and answers the
 * client itself when the relay cannot go on. A request passes through upstreamRequest, is measured
 * by headBytes and may be stopped by refuseLargeHead before it is sent. replyHead only reports why
 * an answer cannot be passed on, leaving the reply to its caller. Descriptions that may quote
 * request headers go through withoutSecrets before they are logged.
 */
#include "relay/reply.hpp"

#include "http/fields.hpp"
#include "http/text.hpp"
#include "log/log.hpp"
#include "relay/header_rules.hpp"

namespace relay {

namespace http = boost::beast::http;

namespace {

// Credentials never reach a log line, whatever a description quotes.
std::string withoutSecrets(std::string text, const http::fields& header) {
    for (const char* name : {"Authorization", "Proxy-Authorization"}) {
        auto [first, last] = header.equal_range(name);
        for (auto it = first; it != last; ++it) {
            std::string_view value = it->value();
            std::size_t space = value.find(' ');
            // The scheme word stays readable: "Bearer abc" hides "abc", while a value without a
            // space is hidden whole.
            std::string secret(space == std::string_view::npos ? value : value.substr(space + 1));
            // An empty string is found in every text, so the loop below would never end.
            if (secret.empty()) continue;
            for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
                text.replace(at, secret.size(), "[redacted]");
        }
    }
    return text;
}

}  // namespace

http::request<http::buffer_body> upstreamRequest(const OutgoingRequest& out, std::optional<std::uint64_t> bodyLength,
                                                 RequestUse use) {
    UpstreamFields up = upstreamFields(out, bodyLength, use);
    http::request<http::buffer_body> request;
    request.method_string(out.method);
    request.target(requestTarget(out));
    // Fixed at 1.1 whatever version the client spoke; chunked framing needs it.
    request.version(11);
    if (!up.host.empty()) request.set(http::field::host, up.host);
    for (const auto& field : up.fields) request.insert(field.name, field.value);
    // No length means unknown, not zero: such a body can only be framed in chunks. A known length,
    // zero included, is stated only if upstreamFields says so.
    if (!bodyLength)
        request.chunked(true);
    else if (up.contentLength)
        request.content_length(*up.contentLength);
    return request;
}

std::size_t headBytes(const http::request_header<>& head) {
    // sizeof counts the closing zero byte, hence the - 1. "GET /" with "Host: a" comes to 16 for
    // this line, 9 for the field and 2 for the blank line: 27.
    std::size_t bytes = head.method_string().size() + 1 + head.target().size() + sizeof " HTTP/1.1\r\n" - 1;
    for (const auto& field : head) bytes += field.name_string().size() + 2 + field.value().size() + 2;
    return bytes + 2;
}

boost::asio::awaitable<bool> refuseLargeHead(server::Exchange& exchange, std::size_t bytes) {
    // A head of exactly the limit still goes. True tells the caller that the client has its 431
    // and nothing may be sent upstream.
    if (bytes <= maxUpstreamHeadBytes) co_return false;
    logging::logLine("http: request head too large to relay: " + std::to_string(bytes) +
                     " bytes as sent upstream, at most " + std::to_string(maxUpstreamHeadBytes));
    co_await exchange.reply(server::responseHead(http::status::request_header_fields_too_large), {});
    co_return true;
}

boost::system::result<server::ResponseHead, std::string> replyHead(unsigned status, const Fields& fields,
                                                                   bool headRequest, bool& flushEach) {
    // Without a body the coding does not matter, so an answer to HEAD may name gzip and still
    // pass.
    const bool hasBody = !headRequest && status != 204 && status != 304 && status >= 200;
    if (std::string coding = unchunkedCoding(fields); hasBody && !coding.empty())
        return {boost::system::in_place_error, "upstream answer in transfer coding " + httpcore::quoted(coding) +
                                                   ", which cannot be relayed (only chunked is removed)"};
    std::vector<std::string> trailers = announcedTrailers(fields);
    auto passed = answerFields(AnswerPart::final, fields);
    if (!passed) return {boost::system::in_place_error, passed.error()};
    server::ResponseHead head;
    head.result(status);
    for (const auto& field : *passed) head.insert(field.name_string(), field.value());
    if (!trailers.empty()) {
        std::string announced;
        for (const auto& name : trailers) {
            if (!announced.empty()) announced += ", ";
            announced += httpcore::canonicalHeaderName(name);
        }
        // Names that arrived in several Trailer fields are joined into one here, so the sum can
        // exceed the bound though each field kept to it.
        if (announced.size() > httpcore::maxFieldValue)
            return {boost::system::in_place_error, "the answer announces more trailers than a field holds"};
        head.set(http::field::trailer, announced);
        // Trailers can only follow a chunked body.
        head.erase(http::field::content_length);
    }
    // Judged on the finished head, after Content-Length may have been erased. On a refusal
    // flushEach is left untouched.
    flushEach = flushEachWrite(head);
    return head;
}

boost::asio::awaitable<void> badGateway(server::Exchange& exchange, const OutgoingRequest& sent,
                                        const std::string& description) {
    logging::logLine("http: proxy error: " + withoutSecrets(description, sent.header));
    // The failure is logged even then, but a second head would land inside the reply already under
    // way. The exchange stays unfinished, which makes the server close the connection.
    if (exchange.headSent()) co_return;  // too late for a status: abandoned
    exchange.withdrawHead();
    co_await exchange.reply(server::responseHead(http::status::bad_gateway), {});
}

// Unlike badGateway, leaves the exchange alone: the caller decides what becomes of the reply.
void logReadFailure(const OutgoingRequest& sent, const std::string& description) {
    logging::logLine("reverse proxy: read error during body copy: " + withoutSecrets(description, sent.header));
}

}  // namespace relay
