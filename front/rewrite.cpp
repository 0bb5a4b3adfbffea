#include "front/rewrite.hpp"

#include <openssl/evp.h>

namespace front {

namespace {

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

std::string basicAuthorization(const TargetUrl& target) {
    std::string credentials = target.user.value_or("") + ":" + target.password.value_or("");
    return "Basic " + base64(credentials);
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
