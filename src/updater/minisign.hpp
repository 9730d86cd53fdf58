#pragma once
// minisign signatures, as the updater checks them before anything is installed: the key and
// signature files, both algorithms ("Ed" over the file itself, "ED" over its BLAKE2b-512) and the
// global signature that binds the trusted comment to the signature.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnel::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;                    // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file ("untrusted comment: ..." then the key line), or the key line alone.
[[nodiscard]] Result<MinisignPublicKey> parse_public_key(std::string_view text);
// The setting's form: the whole public-key file in standard Base64.
[[nodiscard]] Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64);
// The text of a .minisig file (four lines).
[[nodiscard]] Result<MinisignSignature> parse_signature(std::string_view text);
// A .minisig file in standard Base64, as release manifests carry it.
[[nodiscard]] Result<MinisignSignature> parse_signature_base64(std::string_view base64);

// Fails unless the key ids match and the global signature binds the trusted comment to the
// signature: the comment can be believed before the file it signs has arrived.
[[nodiscard]] Result<> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);
// Fails unless the key ids match and both the file's and the global signature verify.
[[nodiscard]] Result<> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::string_view data);

}  // namespace tarnel::updater
