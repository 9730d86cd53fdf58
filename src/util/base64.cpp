/*
 * Converts bytes to padded or URL-safe Base64 through OpenSSL, and decodes the padded form by hand
 * so that each accepted text is the one spelling of its bytes.
 */
#include "util/base64.hpp"

#include <algorithm>
#include <cstdint>

#include <openssl/evp.h>

namespace tarnel::util {

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int length, so large inputs go in slices of whole 3-byte groups.
    constexpr std::size_t kSlice = 3u * 1024 * 1024;
    out.reserve((bytes.size() + 2) / 3 * 4 + 1);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // Only the last slice can be other than a multiple of 3 bytes, so padding appears only at
        // the end.
        const std::size_t length = std::min(kSlice, bytes.size() - offset);
        const std::size_t start = out.size();
        // The extra byte holds the NUL that EVP_EncodeBlock writes after the text: 4 bytes need 8
        // + 1, and the resize below drops the NUL again.
        out.resize(start + (length + 2) / 3 * 4 + 1);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                            reinterpret_cast<const unsigned char*>(bytes.data() + offset),
                                            static_cast<int>(length));
        out.resize(start + static_cast<std::size_t>(written));
        offset += length;
    }
    return out;
}

// The bytes FB FF encode to "+/8=" and come out as "-_8".
std::string base64url_encode(std::string_view bytes) {
    std::string out = base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

// Empty text decodes to an empty string, not to nothing.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts only in the final group; an "=" elsewhere reaches value() and is refused.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        int v[4] = {};
        for (int k = 0; k < 4 - pad; ++k)
            if ((v[k] = value(text[i + k])) < 0) return std::nullopt;
        // "TQ==" gives 19 and 16, whose top 8 bits are 77, "M"; "TR==" would give the same byte
        // but leaves a low bit set and is refused below.
        const std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(group >> 16);
        if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(group & 0xFF);
        // Bits below the last byte must be zero, or two texts would decode alike.
        if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return std::nullopt;
    }
    return out;
}

}  // namespace tarnel::util
