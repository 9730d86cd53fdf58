/*
 * Draws random bytes from OpenSSL and writes them, 16 at a time, as version 4 identifiers. The
 * single and the batch function share both steps: random_bytes fills the buffer or ends the
 * process, so no caller handles a failure, and uuid_text sets the fixed bits in that buffer before
 * it formats it.
 */
#include "util/uuid.hpp"

#include <array>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <openssl/rand.h>

namespace tarnel::util {

namespace {

constexpr std::size_t kBytes = 16;
// One draw at most this large, so that its size fits the call's int.
constexpr std::size_t kDrawIds = 4096;

void random_bytes(std::span<unsigned char> bytes) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Without random bytes ids could repeat and rows would overwrite each other.
        std::fputs("Quorvel: no random bytes for an identifier\n", stderr);
        std::abort();
    }
}

std::string uuid_text(std::span<unsigned char, kBytes> bytes) {
    // The high half of byte 6 is the version: 0xAB becomes 0x4B, so the third group begins with
    // "4".
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 are the variant 10: 0xFF becomes 0xBF, and the fourth group
    // begins with 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens after 4, 6, 8 and 10 bytes give groups of 8-4-4-4-12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace

std::string new_uuid_v4() {
    std::array<unsigned char, kBytes> bytes{};
    random_bytes(bytes);
    return uuid_text(bytes);
}

std::vector<std::string> new_uuids_v4(std::size_t count) {
    std::vector<std::string> ids;
    ids.reserve(count);
    // Sized for the largest draw and used again for later ones; a count of 0 gives an empty buffer
    // and no draw.
    std::vector<unsigned char> bytes(std::min(count, kDrawIds) * kBytes);
    while (ids.size() < count) {
        // 5000 ids take two draws, of 4096 and 904.
        const std::size_t draw = std::min(count - ids.size(), kDrawIds);
        random_bytes(std::span(bytes).first(draw * kBytes));
        for (std::size_t i = 0; i < draw; ++i) ids.push_back(uuid_text(std::span(bytes).subspan(i * kBytes).first<kBytes>()));
    }
    return ids;
}

}  // namespace tarnel::util
