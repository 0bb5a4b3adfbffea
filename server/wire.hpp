#pragma once
// The HTTP/1.1 heads the server writes itself, serialized by Beast.

#include <boost/beast/http/message.hpp>

#include <string>

namespace server {

// The head's wire form: "HTTP/1.1 <code> <reason>", every field, the empty
// line. The reason is Beast's name for the status, or "status code <n>" for
// a status Beast does not name.
std::string headText(boost::beast::http::response_header<> head);

// The reason phrase used for a status.
std::string reasonPhrase(unsigned status);

// The current time in the IMF-fixdate form of the Date header.
std::string httpDate();

}  // namespace server
