#pragma once
// Base64 as Basic credentials carry it (RFC 7617), by OpenSSL's encoder.

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace io {

inline std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace io
