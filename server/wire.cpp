#include "server/wire.hpp"

#include "io/clock.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>

#include <ctime>

namespace server {

namespace beast = boost::beast;
namespace http = beast::http;

std::string reasonPhrase(unsigned status) {
    if (http::int_to_status(status) == http::status::unknown) return "status code " + std::to_string(status);
    return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

std::string headText(http::response_header<> head) {
    head.version(11);
    head.reason(reasonPhrase(head.result_int()));
    http::response<http::empty_body> message(std::move(head));
    http::response_serializer<http::empty_body> serializer(message);
    serializer.split(true);
    std::string text;
    boost::system::error_code ec;
    while (!serializer.is_header_done() && !ec) {
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            text += beast::buffers_to_string(buffers);
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
    return text;
}

std::string httpDate() {
    const std::tm t = io::calendarTime(std::time(nullptr), /*utc=*/true);
    // The program never sets a locale: day and month names are the "C" ones.
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    return text;
}

}  // namespace server
