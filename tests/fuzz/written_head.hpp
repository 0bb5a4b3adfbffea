#pragma once
// What the answer fuzzers share: how a broken property ends the run, and
// the check that a head the relay writes reads back as the relay read it.

#include "http/text.hpp"
#include "server/exchange.hpp"
#include "server/wire.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %s: %s\n", what, httpcore::quoted(detail.substr(0, 2000)).c_str());
    std::abort();
}

using FieldList = std::vector<std::pair<std::string, std::string>>;

inline FieldList listOf(const boost::beast::http::fields& fields) {
    FieldList list;
    for (const auto& field : fields) list.emplace_back(field.name_string(), field.value());
    return list;
}

// The head as written to the client, read back by a strict reader: the
// same status and the same fields, in order.
inline void checkWrittenHead(const server::ResponseHead& reply) {
    namespace http = boost::beast::http;
    std::string written = server::headText(reply);
    http::response_parser<http::empty_body> parser;
    // Written names and values may be longer than read ("a:b" becomes "A: b"):
    // the size is not what is checked here.
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.skip(true);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(written), ec);
    if (ec || !parser.is_header_done()) fail("written head does not parse", written);
    if (parser.get().result_int() != reply.result_int()) fail("written status reads differently", written);
    if (listOf(parser.get()) != listOf(reply)) fail("written fields read differently", written);
}

}  // namespace fuzz
