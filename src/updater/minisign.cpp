/*
 * Parses minisign public keys and signatures and checks them with libsodium. Text is split into
 * lines, its Base64 lines are decoded, and the raw bytes are cut into fields at fixed offsets once
 * their length is known to be right. The Base64 variants decode one outer layer and hand over to
 * the text parsers. verify checks the package's bytes and then calls verify_trusted_comment, which
 * can also be called alone, before the package has been fetched. Both make sure that libsodium is
 * initialised before they use it.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "util/base64.hpp"

namespace tarnel::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their line ends; a final line end is optional, CR before LF is tolerated.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // The loop ends on an empty rest, so "a\n" gives one line, while "a\n\n" gives "a" and an
    // empty line.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads. It returns 1 when the library
    // was already initialised, which counts as ready; only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
    // Exactly N bytes are read with no check here, so callers must compare the decoded length with
    // the expected one first.
    std::memcpy(to.data(), from.data(), N);
}

}  // namespace

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
    auto lines = split_lines(text);
    if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
    // Blank lines after the key line are dropped. Other text there leaves more than one line, and
    // the key is refused.
    if (lines.size() > 1 && std::all_of(lines.begin() + 1, lines.end(), [](auto l) { return l.empty(); }))
        lines.resize(1);
    if (lines.size() != 1) return fail_runtime("Cheia publică a actualizărilor nu are forma minisign");
    const auto raw = util::base64_decode(lines.front());
    if (!raw) return fail_runtime("Cheia publică a actualizărilor nu este Base64 valid");
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which gives
    // the offsets 0, 2 and 10 used below.
    if (raw->size() != 42) return fail_runtime("Cheia publică a actualizărilor are o lungime greșită");
    // A key file says "Ed" for both signature forms; only a signature tells whether the data was
    // hashed first.
    if (raw->substr(0, 2) != "Ed") return fail_runtime("Cheia publică a actualizărilor folosește un algoritm necunoscut");
    MinisignPublicKey key;
    copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64) {
    const auto file = util::base64_decode(base64);
    if (!file) return fail_runtime("Cheia publică a actualizărilor nu este Base64 valid");
    return parse_public_key(*file);
}

Result<MinisignSignature> parse_signature(std::string_view text) {
    auto lines = split_lines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return fail_runtime("Semnătura actualizării nu are forma minisign");
    const auto raw = util::base64_decode(lines[1]);
    const auto global = util::base64_decode(lines[3]);
    if (!raw || !global) return fail_runtime("Semnătura actualizării nu este Base64 valid");
    // The first block is 2 + 8 + 64 bytes: algorithm, key id, signature. The global signature
    // stands alone with its 64 bytes.
    if (raw->size() != 74 || global->size() != 64)
        return fail_runtime("Semnătura actualizării are o lungime greșită");
    MinisignSignature sig;
    const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
    if (algorithm == "ED") sig.prehashed = true;
    else if (algorithm != "Ed") return fail_runtime("Semnătura actualizării folosește un algoritm necunoscut");
    copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
    // The prefix must be cut off exactly, because the global signature covers only the text behind
    // it.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_bytes(sig.global_signature, *global);
    return sig;
}

Result<MinisignSignature> parse_signature_base64(std::string_view base64) {
    const auto file = util::base64_decode(base64);
    if (!file) return fail_runtime("Semnătura actualizării nu este Base64 valid");
    return parse_signature(*file);
}

Result<> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
    if (!sodium_ready()) return fail_runtime("Verificarea semnăturii nu poate porni");
    // The ids only give a clearer message for a wrong key; the proof comes from the signature
    // check itself.
    if (key.key_id != signature.key_id)
        return fail_runtime("Actualizarea este semnată cu altă cheie decât cea configurată");
    // The signed message is the 64 signature bytes followed directly by the comment. A comment
    // moved over from another signature therefore fails.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key.key.data()) != 0)
        return fail_runtime("Semnătura globală a actualizării nu este validă");
    return {};
}

Result<> verify(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
    if (!sodium_ready()) return fail_runtime("Verificarea semnăturii nu poate porni");
    if (key.key_id != signature.key_id)
        return fail_runtime("Actualizarea este semnată cu altă cheie decât cea configurată");
    // The buffer's 64 bytes set the hash length: crypto_generichash makes the digest as long as it
    // is told, and a "prehashed" signature covers exactly this BLAKE2b-512 value.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_size = data.size();
    if (signature.prehashed) {
        crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
        message = digest.data();
        message_size = digest.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, message_size, key.key.data()) != 0)
        return fail_runtime("Semnătura pachetului de actualizare nu este validă");
    // The package signature does not cover the trusted comment, so success also needs the global
    // signature to hold.
    return verify_trusted_comment(key, signature);
}

}  // namespace tarnel::updater
