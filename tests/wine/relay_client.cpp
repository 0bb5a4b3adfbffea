// A stand-in for the companion application, built for Windows: one HTTPS
// request to the relay with libcurl, the answer's body written to standard
// output piece by piece as it arrives, then "status N" (0 when no answer
// came) on standard error.
//
// Usage: relay_client.exe URL [HEADER...]   (each HEADER as "Name: value")

#include <curl/curl.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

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
    if (argc < 2) {
        std::fputs("usage: relay_client URL [HEADER...]\n", stderr);
        return 2;
    }
    // The body byte for byte, and no CR before a line feed on either stream.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (int i = 2; i < argc; ++i) headers = curl_slist_append(headers, argv[i]);
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // The relay's certificate is made at its start and signed by itself.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writePiece);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    std::fprintf(stderr, "status %ld\n", status);
    if (result != CURLE_OK) std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(result));
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return result == CURLE_OK ? 0 : 1;
}
