/*
 * Builds the status line, header, date and chunk texts that frame an HTTP/1.1 reply, and parses
 * Content-Length values. The functions keep no state; statusHeadText and lastChunkText share
 * appendFields, so a reply's head and its trailers are spelled alike.
 */
#include "net/http_text.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>

namespace net {

namespace http = boost::beast::http;

namespace {

// "Name: value\r\n" for every field.
void appendFields(std::string& text, const http::fields& fields) {
    for (const auto& field : fields) {
        text.append(field.name_string());
        text += ": ";
        text.append(field.value());
        text += "\r\n";
    }
}

}  // namespace

std::string reasonPhrase(unsigned status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    if (reason == "<unknown-status>") return "status code " + std::to_string(status);
    return std::string(reason);
}

std::string statusHeadText(unsigned status, const http::fields& fields) {
    char code[8];
    // The modulo keeps the code to three digits, which fits the buffer; 7 would print as "007".
    std::snprintf(code, sizeof code, "%03u", status % 1000);
    std::string text = "HTTP/1.1 ";
    text += code;
    text += ' ';
    text += reasonPhrase(status);
    text += "\r\n";
    appendFields(text, fields);
    text += "\r\n";
    return text;
}

std::string httpDate() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm t{};
#ifdef _WIN32
    gmtime_s(&t, &now);
#else
    gmtime_r(&now, &t);
#endif
    char text[40];
    // Built from the fixed name tables, as strftime would follow the locale. tm_year counts from
    // 1900, so 124 prints as 2024.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday],
                  t.tm_mday, months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string chunkSizeLine(std::size_t size) {
    char text[24];
    // Hexadecimal, as chunk sizes are: 32768 gives "8000".
    std::snprintf(text, sizeof text, "%zx\r\n", size);
    return text;
}

std::string lastChunkText(const http::fields* trailers) {
    std::string text = "0\r\n";
    if (trailers) appendFields(text, *trailers);
    text += "\r\n";
    return text;
}

bool parseContentLength(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    // For an unsigned value from_chars takes no sign or leading space, and it reports overflow.
    // "12a" leaves 12 in value yet returns false, so use value only on true.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace net
