#pragma once
// The one upstream and the client that reaches it: where every request
// goes (decided once, when the relay is made: the origin, the proxy, the
// hosts never proxied, the pool's bound), the connection pool on the event
// loop, and the curl handle of each request, set up in one place.

#include "transport/curl_handles.hpp"
#include "transport/curl_multi.hpp"
#include "transport/settings.hpp"
#include "transport/time_limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace transport {

class Upstream {
public:
    // `origin` is "scheme://host[:port]", the scheme in lower case.
    Upstream(boost::asio::any_io_executor executor, std::string origin, TransportSettings settings);
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    const std::string& origin() const { return origin_; }
    const TransportSettings& settings() const { return settings_; }
    CurlMulti& multi() { return multi_; }

    // A curl handle for a request to `target` ("/path?query") on the
    // upstream, with every shared setting applied: the pool's socket hooks,
    // time limits (`deadline` is installed, `requestStarts` hears where the
    // request goes out), proxy, certificate checks, and `errorBuffer`
    // (CURL_ERROR_SIZE bytes) for curl's description of a failure.
    boost::system::result<CurlEasyPtr, std::string> newEasy(std::string_view target, HandshakeDeadline& deadline,
                                                            HandshakeDeadline::RequestStarts requestStarts,
                                                            char* errorBuffer);
    // Takes back a handle whose transfer is over and out of the pool's
    // multi, to be set up afresh by a later newEasy: making and freeing one
    // per request costs more than the request's own work in curl.
    void recycle(CurlEasyPtr easy);

private:
    std::string origin_;
    TransportSettings settings_;
    std::string proxy_;
    std::string noProxy_;
    std::vector<CurlEasyPtr> spare_;  // reset handles, ready for newEasy
    CurlMulti multi_;
};

// Curl's description of a failed transfer.
std::string describeCurlFailure(CURLcode result, const char* errorBuffer);

}  // namespace transport
