#pragma once
// Files and folders: temporary folders that remove themselves, whole-file
// reads and writes, deterministic test bytes, and SHA-256 digests.

#include "support/basics.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace relay_test {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, std::string_view content);

// The file's text once it holds `text` (a program may write a line just
// after the event that the test saw first), or as it is after `limit`.
std::string readFileWith(const fs::path& path, const std::string& text, std::chrono::milliseconds limit);

// Deterministic bytes that do not compress: a simple xorshift stream.
std::string patternBytes(std::size_t size, std::uint64_t seed = 88172645463325252ull);

// A SHA-256 digest fed piece by piece, for bodies too large to hold twice.
class Sha256 {
public:
    Sha256();
    void update(std::string_view data);
    // The digest in lower-case hex; ends the computation.
    std::string hex();

private:
    struct Free {
        void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string sha256Hex(std::string_view data);
std::string sha256OfFile(const fs::path& path);

}  // namespace relay_test
