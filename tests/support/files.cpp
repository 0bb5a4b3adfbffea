/*
 * Wraps the file system, the standard streams and OpenSSL's digest calls in small helpers for
 * tests. A folder that cannot be made throws through `require`, while a missing file merely reads
 * as empty.
 */
#include "support/files.hpp"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace relay_test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "relay-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
    // `pattern` then holds the real name.
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    require(out.good(), "writing " + path.string());
}

std::string readFileWith(const fs::path& path, const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string content = readFile(path);
    // A file that does not exist yet reads as empty, so it is waited for as well; a limit of zero
    // still gives one read.
    while (content.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        content = readFile(path);
    }
    return content;
}

std::string patternBytes(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    // The seed must not be zero: shifts and xors keep zero at zero, and every byte would be 0.
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    std::string out;
    // Two digits and the terminating null: 10 becomes "0a", so the 32 bytes of a SHA-256 digest
    // give 64 characters.
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex();
}

std::string sha256OfFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256 h;
    std::vector<char> buffer(1 << 16);
    // A short last read ends the loop, but gcount still counts its bytes: a file of 70000 gives
    // 65536 and then 4464.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        h.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    return h.hex();
}

}  // namespace relay_test
