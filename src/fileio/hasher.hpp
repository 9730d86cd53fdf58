#pragma once
// The running content hash that proves a copy equals its source. Every transfer path (copy,
// verification read, Drive upload, download) finishes it to lower-case hex, so two hashes compare
// as plain texts and are stored as such. The result depends only on the bytes fed, never on how
// they were split.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnel::fileio {

enum class HashAlgorithm { Xxh64, Sha256, Md5 };

// The stored names: "XXH64", "SHA256", "MD5".
[[nodiscard]] std::string_view hash_algorithm_text(HashAlgorithm algorithm);
// "XXH64", "SHA256" or "SHA-256", "MD5" in any ASCII letter case; no text means XXH64.
[[nodiscard]] Result<HashAlgorithm> parse_hash_algorithm(const std::optional<std::string>& text);

class FileHasher {
public:
    explicit FileHasher(HashAlgorithm algorithm);
    FileHasher(FileHasher&&) noexcept;
    FileHasher& operator=(FileHasher&&) noexcept;
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;
    ~FileHasher();

    [[nodiscard]] HashAlgorithm algorithm() const { return algorithm_; }
    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }
    // XXH64: 16 digits (leading zeros kept); SHA-256: 64; MD5: 32. Consumes the hasher.
    [[nodiscard]] std::string finalize_hex() &&;

private:
    struct State;
    HashAlgorithm algorithm_;
    std::unique_ptr<State> state_;
};

}  // namespace tarnel::fileio
