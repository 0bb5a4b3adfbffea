#pragma once
// Owners for libcurl's handles, so that every path releases them.

#include <curl/curl.h>

#include <memory>
#include <string>

namespace net {

struct CurlEasyDeleter {
    void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* p) const noexcept { curl_multi_cleanup(p); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;

// A header list for CURLOPT_HTTPHEADER, built line by line.
class CurlHeaderList {
public:
    // False when curl could not take the line (out of memory).
    bool append(const std::string& line) {
        curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
        if (!grown) return false;
        list_.release();
        list_.reset(grown);
        return true;
    }
    curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, CurlSlistDeleter> list_;
};

}  // namespace net
