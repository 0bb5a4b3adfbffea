#include "transport/answer_head.hpp"

#include "io/text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace transport {

namespace {

namespace http = boost::beast::http;
using Result = boost::system::result<http::fields, std::string>;

std::string_view withoutLineEnd(std::string_view line) {
    if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
    if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
    return line;
}

// Beast's reading of a whole head: status line, fields, blank line.
boost::system::result<http::response_header<>, std::string> parseHead(const std::string& text) {
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the head only
    parser.header_limit(static_cast<std::uint32_t>(text.size()));
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    if (ec || !parser.is_header_done()) {
        if (!ec) ec = http::error::partial_message;
        return {boost::system::in_place_error, "malformed answer head: " + ec.message()};
    }
    return std::move(parser.release().base());
}

}  // namespace

// Fields that frame or route a message, or belong to one connection (RFC
// 9110, 6.5.1): after the body they mean nothing, and a client that merges
// trailers into the head would read them there. Curl hands an HTTP/2
// upstream's trailers over as lines too, so both protocols meet this one
// list; nghttp2 refuses some of these in HTTP/2 trailers before they come.
std::string_view notATrailer(std::string_view name) {
    static constexpr std::string_view names[] = {"Content-Length", "Transfer-Encoding", "Trailer",
                                                 "Host",           "Connection",        "Keep-Alive",
                                                 "Proxy-Connection", "TE",              "Upgrade"};
    for (std::string_view listed : names)
        if (io::equalsIgnoringCase(name, listed)) return listed;
    return {};
}

boost::system::result<AnswerHeadReader::Step, std::string> AnswerHeadReader::feed(
    std::string_view line, unsigned curlStatus, bool curlWroteStatusLine) {
    received_ += line.size();
    if (received_ > maxAnswerHeadBytes)
        return {boost::system::in_place_error,
                "answer head too large: header lines over " + std::to_string(maxAnswerHeadBytes) + " bytes"};
    line = withoutLineEnd(line);
    if (line.size() > maxLineBytes) return {boost::system::in_place_error, "answer header line too long"};
    std::string& into = inTrailers_ ? trailers_ : block_;
    if (line.empty()) {
        if (inTrailers_) return Step::more;  // the end of the trailers
        if (block_.empty()) return {boost::system::in_place_error, "answer head without a status line"};
        return endBlock(curlStatus, curlWroteStatusLine);
    }
    if (inTrailers_) {
        std::string_view refused = notATrailer(io::trimSpace(line.substr(0, line.find(':'))));
        if (!refused.empty())
            return {boost::system::in_place_error, "answer trailer " + std::string(refused) + " may not be a trailer"};
    }
    into.append(line);
    into.append("\r\n");
    return Step::more;
}

boost::system::result<AnswerHeadReader::Step, std::string> AnswerHeadReader::endBlock(
    unsigned curlStatus, bool curlWroteStatusLine) {
    std::size_t statusEnd = block_.find("\r\n");
    std::string text;
    if (curlWroteStatusLine) {
        // "HTTP/2 200 ": curl's own line; the upstream sent a bare status code.
        text = "HTTP/1.1 " + std::to_string(curlStatus) + " \r\n";
    } else {
        text = block_.substr(0, statusEnd);
        // "HTTP/1.1 200" without the space before an empty reason is common
        // and unambiguous.
        if (text.size() == 12) text += ' ';
        text += "\r\n";
    }
    text.append(block_, statusEnd + 2);
    text += "\r\n";
    block_.clear();

    auto head = parseHead(text);
    if (!head) return head.error();
    if (head->result_int() != curlStatus)
        return {boost::system::in_place_error, "answer status line read differently"};
    done_.status = curlStatus;
    done_.fields = std::move(static_cast<http::fields&>(*head));
    if (curlStatus >= 100 && curlStatus < 200 && curlStatus != 101) return Step::interim;
    inTrailers_ = true;
    return Step::final;
}

UpstreamHead AnswerHeadReader::take() { return std::move(done_); }

Result AnswerHeadReader::takeTrailers() {
    if (trailers_.empty()) return http::fields{};
    auto head = parseHead("HTTP/1.1 200 OK\r\n" + std::exchange(trailers_, {}) + "\r\n");
    if (!head) return {boost::system::in_place_error, "malformed trailers"};
    return std::move(static_cast<http::fields&>(*head));
}

}  // namespace transport
