#pragma once
// What the relay keeps of an upstream answer's head, whichever protocol
// brought it, and the fields that may not come as trailers.

#include <boost/beast/http/fields.hpp>

#include <string_view>

namespace transport {

struct UpstreamHead {
    unsigned status = 0;
    boost::beast::http::fields fields;
};

// Fields that frame or route a message, or belong to one connection (RFC
// 9110, 6.5.1), cannot be trailers: the name as listed when `name` is one
// of them, else "".
std::string_view notATrailer(std::string_view name);

}  // namespace transport
