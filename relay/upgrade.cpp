#include "relay/upgrade.hpp"

#include "io/error_text.hpp"
#include "io/head_text.hpp"
#include "io/no_throw.hpp"
#include "io/text.hpp"
#include "relay/header_rules.hpp"
#include "relay/reply.hpp"
#include "server/request_head.hpp"
#include "transport/connector.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <vector>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using io::noThrow;
using ResponseParser = http::response_parser<http::buffer_body>;

namespace {

constexpr std::size_t copyBufferBytes = 32 * 1024;

class UpgradeRelay {
public:
    UpgradeRelay(server::Exchange& exchange, transport::Connector& connector, OutgoingRequest out, std::string protocol)
        : exchange_(exchange),
          connector_(connector),
          connection_(connector.executor()),
          out_(std::move(out)),
          protocol_(std::move(protocol)) {}

    asio::awaitable<void> run();

private:
    asio::awaitable<error_code> sendRequest();
    asio::awaitable<error_code> readHead(ResponseParser& parser);
    asio::awaitable<void> relayAnswer(ResponseParser& parser);
    asio::awaitable<void> tunnel();
    asio::awaitable<void> fail(const std::string& description) { return badGateway(exchange_, out_, description); }

    server::Exchange& exchange_;
    transport::Connector& connector_;
    transport::UpstreamStream connection_;  // never shared, never pooled
    OutgoingRequest out_;
    std::string protocol_;
    beast::flat_buffer fromUpstream_;
    std::vector<char> buffer_ = std::vector<char>(copyBufferBytes);
};

asio::awaitable<void> UpgradeRelay::run() {
    auto connected = co_await connector_.connect(false);
    if (!connected) {
        co_await fail(connected.error());
        co_return;
    }
    connection_ = std::move(connected->stream);
    const error_code sent = co_await sendRequest();
    if (sent) {
        co_await fail("sending the request: " + io::errorText(sent));
        co_return;
    }
    for (int interim = 0;;) {
        ResponseParser parser;
        if (out_.method == "HEAD") parser.skip(true);
        const error_code read = co_await readHead(parser);
        if (read) {
            co_await fail("reading the answer: " + io::errorText(read));
            co_return;
        }
        const unsigned status = parser.get().result_int();
        if (status >= 100 && status < 200 && status != 101) {
            if (++interim > maxInterimAnswers) {
                co_await fail("too many 1xx informational responses");
                co_return;
            }
            auto fields = answerFields(AnswerPart::interim, parser.get());
            if (!fields) {
                co_await fail(fields.error());
                co_return;
            }
            if (status == 100) continue;
            const error_code written = co_await exchange_.writeInterim(status, *fields);
            if (written) co_return;
            continue;
        }
        if (status != 101) co_return co_await relayAnswer(parser);
        std::string_view answered = parser.get()[http::field::upgrade];
        if (!io::equalsIgnoringCase(answered, protocol_)) {
            co_await fail("backend tried to switch protocol " + quoted(answered) + " when " + quoted(protocol_) +
                          " was requested");
            co_return;
        }
        auto fields = answerFields(AnswerPart::switching, parser.get());
        if (!fields) {
            co_await fail(fields.error());
            co_return;
        }
        auto reply = server::responseHead(http::status::switching_protocols);
        // The client's connection switches: that is this hop's Connection.
        reply.set(http::field::connection, "Upgrade");
        for (const auto& field : *fields) reply.insert(field.name_string(), field.value());
        error_code ec = co_await exchange_.writeHead(std::move(reply));
        if (!ec) ec = co_await exchange_.flush();
        if (!ec) co_await tunnel();
        co_return;
    }
}

// The head, then the body as the client sends it: Beast's serializer frames
// each piece (by length, or as chunks with the last chunk at the end).
asio::awaitable<error_code> UpgradeRelay::sendRequest() {
    http::request<http::buffer_body> request = upstreamRequest(out_, exchange_.bodyLength(), RequestUse::upgrade);
    http::request_serializer<http::buffer_body> serializer(request);
    const std::string head = io::takeHeadText(serializer);
    const auto [headError, headBytes] = co_await asio::async_write(connection_, asio::buffer(head), noThrow);
    if (headError) co_return headError;
    bool more = !exchange_.bodyComplete();
    do {
        request.body().data = nullptr;
        request.body().more = false;
        if (more) {
            auto [ec, n] = co_await exchange_.readBody(asio::buffer(buffer_));
            if (ec) co_return ec;
            more = n > 0;
            request.body().data = n > 0 ? buffer_.data() : nullptr;
            request.body().size = n;
            request.body().more = more;
        }
        auto [ec, n] = co_await http::async_write(connection_, serializer, noThrow);
        if (ec && ec != http::error::need_buffer) co_return ec;
    } while (more);
    co_return error_code{};
}

// Reads until a whole answer head is buffered, bounded as a request head
// is before Beast's field container sees it, then parses it.
asio::awaitable<error_code> UpgradeRelay::readHead(ResponseParser& parser) {
    server::HeadScanner scanner;
    for (;;) {
        auto verdict = scanner.scan({static_cast<const char*>(fromUpstream_.data().data()), fromUpstream_.size()});
        if (verdict == server::HeadScanner::Verdict::tooLarge) co_return http::error::header_limit;
        if (verdict == server::HeadScanner::Verdict::complete) break;
        auto [ec, n] = co_await connection_.async_read_some(fromUpstream_.prepare(copyBufferBytes), noThrow);
        if (ec) co_return ec;
        fromUpstream_.commit(n);
    }
    parser.header_limit(static_cast<std::uint32_t>(server::maxHeaderBytes));
    parser.body_limit(boost::none);
    error_code ec;
    fromUpstream_.consume(parser.put(fromUpstream_.data(), ec));
    if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
    co_return ec;
}

asio::awaitable<void> UpgradeRelay::relayAnswer(ResponseParser& parser) {
    bool flushEach = false;
    auto head = replyHead(parser.get().result_int(), parser.get(), out_.method == "HEAD", flushEach);
    if (!head) {
        co_await fail(head.error());
        co_return;
    }
    error_code ec = co_await exchange_.writeHead(std::move(*head));
    if (!ec && flushEach) ec = co_await exchange_.flush();
    if (ec) co_return;
    while (!parser.is_done()) {
        parser.get().body().data = buffer_.data();
        parser.get().body().size = buffer_.size();
        auto [rec, n] = co_await http::async_read_some(connection_, fromUpstream_, parser, noThrow);
        if (rec && rec != http::error::need_buffer) {
            logReadFailure(out_, io::errorText(rec));
            co_return;
        }
        std::size_t got = buffer_.size() - parser.get().body().size;
        if (got == 0) continue;
        ec = co_await exchange_.writeBody(asio::buffer(buffer_.data(), got));
        if (!ec && flushEach) ec = co_await exchange_.flush();
        if (ec) co_return;
    }
    co_await exchange_.finish();
}

// Bytes both ways until either side closes; whatever either side sent ahead
// of the switch goes first.
asio::awaitable<void> UpgradeRelay::tunnel() {
    server::TlsStream& client = exchange_.takeOver();
    beast::flat_buffer& fromClient = exchange_.pendingInput();
    if (fromClient.size() > 0) {
        auto [ec, n] = co_await asio::async_write(connection_, fromClient.data(), noThrow);
        if (ec) co_return;
        fromClient.consume(n);
    }
    if (fromUpstream_.size() > 0) {
        auto [ec, n] = co_await asio::async_write(client, fromUpstream_.data(), noThrow);
        if (ec) co_return;
        fromUpstream_.consume(n);
    }
    auto copy = [](auto& from, auto& to) -> asio::awaitable<void> {
        std::vector<char> buffer(copyBufferBytes);
        for (;;) {
            auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), noThrow);
            if (rec) co_return;
            auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), noThrow);
            if (wec) co_return;
        }
    };
    // Either side closing ends both directions.
    using namespace asio::experimental::awaitable_operators;
    co_await (copy(client, connection_) || copy(connection_, client));
}

}  // namespace

asio::awaitable<void> relayUpgrade(server::Exchange& exchange, transport::Connector& connector,
                                   OutgoingRequest request, std::string protocol) {
    UpgradeRelay relay(exchange, connector, std::move(request), std::move(protocol));
    co_await relay.run();
}

}  // namespace relay
