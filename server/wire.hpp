#pragma once
// The HTTP/1.1 heads the server writes itself, serialized by Beast.

#include <boost/beast/http/message.hpp>

#include <string>

namespace server {

// The head's wire form: "HTTP/1.1 <code> <reason>", every field, the empty
// line, with reasonPhrase() as the reason.
std::string headText(boost::beast::http::response_header<> head);

// The reason phrase used for a status: the name IANA's registry gives it
// (418: "I'm a teapot"), or "status code <n>" for a code without one.
std::string reasonPhrase(unsigned status);

// The current time in the IMF-fixdate form of the Date header.
std::string httpDate();

}  // namespace server
