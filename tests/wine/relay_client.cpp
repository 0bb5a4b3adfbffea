// A stand-in for the companion application, built for Windows: an HTTPS
// request to the relay with libcurl, the answer's body written to standard
// output piece by piece as it arrives, then "status S connections C
// microseconds T" on standard error: S the status (0 when no answer came), C
// the connections the request opened (0 when it reused the last one's), T
// the time it took.
//
// Usage: relay_client.exe [--requests N] URL [HEADER...]
// (each HEADER as "Name: value"). With --requests, N requests one after the
// other, on one connection kept alive where the relay allows it.

#include <curl/curl.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::size_t writePiece(char* data, std::size_t size, std::size_t count, void*) {
    const std::size_t n = size * count;
    const std::size_t written = std::fwrite(data, 1, n, stdout);
    // The test watches each piece arrive.
    std::fflush(stdout);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    long requests = 1;
    if (argc > 2 && std::strcmp(argv[1], "--requests") == 0) {
        requests = std::atol(argv[2]);
        first = 3;
    }
    if (argc <= first || requests < 1) {
        std::fputs("usage: relay_client [--requests N] URL [HEADER...]\n", stderr);
        return 2;
    }
    // The body byte for byte, and no CR before a line feed on either stream.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (int i = first + 1; i < argc; ++i) headers = curl_slist_append(headers, argv[i]);
    curl_easy_setopt(curl, CURLOPT_URL, argv[first]);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // The relay's certificate is made at its start and signed by itself.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writePiece);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    CURLcode result = CURLE_OK;
    for (long request = 0; request < requests && result == CURLE_OK; ++request) {
        result = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        long connections = 0;
        curl_off_t micros = 0;
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connections);
        curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &micros);
        std::fprintf(stderr, "status %ld connections %ld microseconds %lld\n", status, connections,
                     static_cast<long long>(micros));
        if (result != CURLE_OK) std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(result));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return result == CURLE_OK ? 0 : 1;
}
