#pragma once
// The HTTP/1.1 wire texts the server writes itself.

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace net {

// "HTTP/1.1 <code> <reason>\r\n" then every field and the empty line.
std::string statusHeadText(unsigned status, const boost::beast::http::fields& fields);

// The reason phrase for a status, or "status code <n>" for unknown ones.
std::string reasonPhrase(unsigned status);

// The current time in the IMF-fixdate form of the Date header.
std::string httpDate();

std::string chunkSizeLine(std::size_t size);
// The last chunk, the trailer fields and the final empty line.
std::string lastChunkText(const boost::beast::http::fields* trailers);

// A Content-Length value: decimal digits only.
bool parseContentLength(std::string_view text, std::uint64_t& value);

}  // namespace net
