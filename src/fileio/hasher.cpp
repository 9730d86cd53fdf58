#include "fileio/hasher.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#define XXH_STATIC_LINKING_ONLY
#include <openssl/evp.h>
#include <xxhash.h>

namespace tarnel::fileio {

std::string_view hash_algorithm_text(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Xxh64: return "XXH64";
        case HashAlgorithm::Sha256: return "SHA256";
        case HashAlgorithm::Md5: return "MD5";
    }
    std::abort();
}

Result<HashAlgorithm> parse_hash_algorithm(const std::optional<std::string>& text) {
    if (!text) return HashAlgorithm::Xxh64;
    std::string upper = *text;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "XXH64") return HashAlgorithm::Xxh64;
    if (upper == "SHA256" || upper == "SHA-256") return HashAlgorithm::Sha256;
    if (upper == "MD5") return HashAlgorithm::Md5;
    return fail_runtime("Algoritm hash necunoscut: " + *text + ". Se acceptă XXH64, SHA256 sau MD5.");
}

struct FileHasher::State {
    XXH64_state_t xxh;
    EVP_MD_CTX* evp = nullptr;
    ~State() { EVP_MD_CTX_free(evp); }
};

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "FileHasher: %s failed\n", what);
    std::abort();
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return text;
}

}  // namespace

FileHasher::FileHasher(HashAlgorithm algorithm) : algorithm_(algorithm), state_(std::make_unique<State>()) {
    if (algorithm == HashAlgorithm::Xxh64) {
        XXH64_reset(&state_->xxh, 0);
        return;
    }
    state_->evp = EVP_MD_CTX_new();
    const EVP_MD* md = algorithm == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_md5();
    // A digest that cannot start is a broken installation, not a condition to report.
    if (!state_->evp || EVP_DigestInit_ex(state_->evp, md, nullptr) != 1) broken("digest init");
}

FileHasher::FileHasher(FileHasher&&) noexcept = default;
FileHasher& FileHasher::operator=(FileHasher&&) noexcept = default;
FileHasher::~FileHasher() = default;

void FileHasher::update(std::span<const std::byte> bytes) {
    // The copy hands over 4 MiB chunks, more than a core's second-level cache holds; each update
    // takes a slice of 256 KiB, as the standard tools' small reads give them.
    constexpr std::size_t kSlice = 256 * 1024;
    while (!bytes.empty()) {
        const std::span<const std::byte> slice = bytes.first(std::min(bytes.size(), kSlice));
        bytes = bytes.subspan(slice.size());
        if (algorithm_ == HashAlgorithm::Xxh64) {
            XXH64_update(&state_->xxh, slice.data(), slice.size());
        } else if (EVP_DigestUpdate(state_->evp, slice.data(), slice.size()) != 1) {
            broken("digest update");
        }
    }
}

std::string FileHasher::finalize_hex() && {
    if (algorithm_ == HashAlgorithm::Xxh64) {
        XXH64_canonical_t canonical;   // big-endian: most significant digit first
        XXH64_canonicalFromHash(&canonical, XXH64_digest(&state_->xxh));
        return to_hex(canonical.digest, sizeof canonical.digest);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state_->evp, digest.data(), &size) != 1) broken("digest final");
    state_.reset();
    return to_hex(digest.data(), size);
}

}  // namespace tarnel::fileio
