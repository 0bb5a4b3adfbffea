#pragma once
// Owners for libcurl's handles, so that every path releases them, and the
// guard every callback that curl calls runs under.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace transport {

struct CurlEasyDeleter {
    void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* p) const noexcept { curl_multi_cleanup(p); }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;

// A header list for CURLOPT_HTTPHEADER, linked in one pass over lines it
// owns. (curl_slist_append walks the whole list for every line it adds: a
// head of many fields would cost time quadratic in their number.) Curl only
// reads the list; it must outlive the transfer.
class CurlHeaderList {
public:
    void assign(std::vector<std::string> lines) {
        lines_ = std::move(lines);
        nodes_.assign(lines_.size(), curl_slist{});
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            nodes_[i].data = lines_[i].data();
            nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
        }
    }
    curl_slist* get() { return nodes_.empty() ? nullptr : nodes_.data(); }

private:
    std::vector<std::string> lines_;
    std::vector<curl_slist> nodes_;
};

// Curl's callbacks are called from C: nothing may unwind through curl's
// frames, or the multi handle stays "inside a callback" for good. Runs
// `body`; whatever it throws becomes `failed`, and `onFailure` hears what it
// was (a failure there is dropped).
template <class Body, class Result, class OnFailure>
Result guardCallback(Body&& body, Result failed, OnFailure&& onFailure) noexcept {
    auto tell = [&](const char* what) noexcept {
        try {
            onFailure(what);
        } catch (...) {
        }
    };
    try {
        return body();
    } catch (const std::exception& e) {
        tell(e.what());
    } catch (...) {
        tell("unknown failure");
    }
    return failed;
}

template <class Body, class Result>
Result guardCallback(Body&& body, Result failed) noexcept {
    return guardCallback(std::forward<Body>(body), failed, [](const char*) {});
}

}  // namespace transport
