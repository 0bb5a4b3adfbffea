#include "transport/upstream.hpp"

#include <algorithm>

namespace transport {

namespace {

std::string_view schemeOf(std::string_view origin) { return origin.substr(0, origin.find(':')); }

void applySettings(CURL* easy, const TransportSettings& s, const std::string& proxy, const std::string& noProxy) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Only HTTP: the target URL's scheme must never make curl read files or
    // speak another protocol.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, s.keepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, s.keepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, s.idleConnectionSeconds);
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(s.expectContinueTimeout.count()));
    // Large reads from the upstream: each piece read is one wake-up of the
    // relay and one write to the client, and at 32 KiB these per-piece costs
    // held large bodies to about three quarters of the speed reached at
    // 128 KiB.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 32L * 1024);

    // Certificates are always checked, against the host name of the URL.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
    if (!s.caFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, s.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, s.caFile.c_str());
    }
    if (!s.caDirectory.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, s.caDirectory.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, s.caDirectory.c_str());
    }
#endif

    // Always set, so that curl never reads proxy variables on its own.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // The request goes out as the client wrote it: no dot-segment removal,
    // no content decoding of the answer.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
}

}  // namespace

std::string describeCurlFailure(CURLcode result, const char* errorBuffer) {
    if (errorBuffer && errorBuffer[0]) return errorBuffer;
    return curl_easy_strerror(result);
}

Upstream::Upstream(boost::asio::any_io_executor executor, std::string origin, TransportSettings settings)
    : origin_(std::move(origin)),
      settings_(std::move(settings)),
      proxy_(proxyFor(settings_.proxy, schemeOf(origin_))),
      noProxy_(noProxyList(settings_.proxy)),
      // One upstream: its host's bound is the bound.
      multi_(std::move(executor),
             static_cast<std::size_t>(std::min(settings_.maxIdleConnections, settings_.maxIdlePerHost))) {}

boost::system::result<CurlEasyPtr, std::string> Upstream::newEasy(std::string_view target,
                                                                  HandshakeDeadline& deadline,
                                                                  HandshakeDeadline::RequestStarts requestStarts,
                                                                  char* errorBuffer) {
    CurlEasyPtr easy;
    if (!spare_.empty()) {
        easy = std::move(spare_.back());
        spare_.pop_back();
    } else {
        easy.reset(curl_easy_init());
    }
    if (!easy) return {boost::system::in_place_error, "cannot create a transfer"};
    CURL* e = easy.get();
    multi_.adopt(e);
    applySettings(e, settings_, proxy_, noProxy_);
    deadline.install(e, std::move(requestStarts));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    std::string url = origin_;
    url.append(target);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());  // curl keeps a copy
    return easy;
}

void Upstream::recycle(CurlEasyPtr easy) {
    // As many as ever ran at once would do; a bound keeps a burst's handles
    // from being held for good.
    constexpr std::size_t maxSpare = 64;
    if (!easy || spare_.size() >= maxSpare) return;
    curl_easy_reset(easy.get());
    spare_.push_back(std::move(easy));
}

}  // namespace transport
