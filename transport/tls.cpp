#include "transport/tls.hpp"

namespace transport {

boost::system::result<std::shared_ptr<boost::asio::ssl::context>, std::string> clientTlsContext(
    const TransportSettings&) {
    return std::string("TLS upstreams are not supported yet");
}

boost::asio::awaitable<boost::system::result<Protocol, std::string>> negotiateTls(UpstreamStream&,
                                                                                  boost::asio::ssl::context&,
                                                                                  const std::string&, bool,
                                                                                  std::chrono::milliseconds) {
    co_return std::string("TLS upstreams are not supported yet");
}

}  // namespace transport
