/*
 * Points a request copy at the target and replaces whatever Authorization it carried with the
 * target's own.
 */
#include "front/rewrite.hpp"

#include "io/base64.hpp"

namespace front {

std::string basicAuthorization(const TargetUrl& target) {
    // Absent parts count as empty, so a target without user information gives ":", sent as "Basic
    // Og==".
    std::string credentials = target.user.value_or("") + ":" + target.password.value_or("");
    return "Basic " + io::base64(credentials);
}

void rewriteRequest(const TargetUrl& target, relay::OutgoingRequest& request) {
    namespace http = boost::beast::http;
    request.scheme = target.scheme;
    request.host = target.host;
    request.path = target.path;
    request.hostHeader = target.host;
    request.header.set(http::field::authorization, basicAuthorization(target));
    request.header.erase(http::field::origin);
}

}  // namespace front
