#include "util/base64.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace tarnel::util {

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int length, so large inputs go in slices of whole 3-byte groups.
    constexpr std::size_t kSlice = 3u * 1024 * 1024;
    out.reserve((bytes.size() + 2) / 3 * 4 + 1);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t length = std::min(kSlice, bytes.size() - offset);
        const std::size_t start = out.size();
        out.resize(start + (length + 2) / 3 * 4 + 1);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                            reinterpret_cast<const unsigned char*>(bytes.data() + offset),
                                            static_cast<int>(length));
        out.resize(start + static_cast<std::size_t>(written));
        offset += length;
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string out = base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

}  // namespace tarnel::util
