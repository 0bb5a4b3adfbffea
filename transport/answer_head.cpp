#include "transport/answer_head.hpp"

#include "io/text.hpp"

namespace transport {

// After the body these mean nothing, and a client that merges trailers into
// the head would read them there. HTTP/1.1 and HTTP/2 answers meet this one
// list; nghttp2 refuses some of these in HTTP/2 trailers before they come.
std::string_view notATrailer(std::string_view name) {
    static constexpr std::string_view names[] = {"Content-Length", "Transfer-Encoding", "Trailer",
                                                 "Host",           "Connection",        "Keep-Alive",
                                                 "Proxy-Connection", "TE",              "Upgrade"};
    for (std::string_view listed : names)
        if (io::equalsIgnoringCase(name, listed)) return listed;
    return {};
}

}  // namespace transport
