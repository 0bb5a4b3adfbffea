#pragma once
// A CONNECT tunnel through an HTTP proxy: once it stands, the stream's bytes
// reach the upstream as they are.

#include "transport/connector.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <string>

namespace transport {

// Asks `proxy`, at the other end of `stream`, for a tunnel to the route's
// upstream, with the proxy's credentials. Informational answers before the
// proxy's final one are passed over, up to httpcore::maxInterimAnswers.
boost::asio::awaitable<boost::system::result<void, std::string>> openTunnel(UpstreamStream& stream, const Route& route,
                                                                            const HttpProxy& proxy);

}  // namespace transport
