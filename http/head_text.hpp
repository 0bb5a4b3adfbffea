#pragma once
// The head a Beast serializer writes, taken from it in one piece.

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace httpcore {

// Serializes the head of `serializer`'s message into one string and
// consumes it from the serializer, which then goes on with the body.
//
// Written to a socket through the serializer itself, a head of many fields
// leaves a few dozen fields per system call (a vectored write takes at most
// 64 buffers, one a field), and before each call Beast walks every field
// still to go: work that grows with the square of the field count, seconds
// of the event loop for a head of 100,000 short fields. Taken in one piece,
// the fields are walked once.
template <class Serializer>
std::string takeHeadText(Serializer& serializer) {
    serializer.split(true);
    std::string text;
    boost::system::error_code ec;
    while (!serializer.is_header_done() && !ec) {
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            text += boost::beast::buffers_to_string(buffers);
            serializer.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    return text;
}

}  // namespace httpcore
