#include "transport/proxy_tunnel.hpp"

namespace transport {

boost::asio::awaitable<boost::system::result<void, std::string>> openTunnel(UpstreamStream&, const Route&) {
    co_return std::string("proxy tunnels are not supported yet");
}

}  // namespace transport
