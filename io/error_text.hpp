#pragma once
// The text of a system failure as the log shows it.

#include <boost/system/error_code.hpp>

#include <string>

namespace io {

// The failure's message. Where Windows has no text for a socket failure
// (Wine has none for any Winsock code, so Boost writes "Unknown error
// (10048)"), the code's name takes its place: "WSAEADDRINUSE (10048)".
std::string errorText(const boost::system::error_code& ec);

}  // namespace io
