/*
 * Tests FileHasher's three algorithms against fixed vectors, against themselves under different
 * splits of the input, and against command-line tools. The digests pass through one helper that
 * hashes a buffer in a single update, which serves as the reference for the split runs. The last
 * test covers how algorithm names are parsed from requests and written out again.
 */
#include <cstdio>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/temp_home.hpp"
#include "fileio/hasher.hpp"

namespace tarnel::fileio {
namespace {

// Finalizing takes the hasher as an rvalue and uses it up, so every digest starts from a fresh
// one.
std::string hash_of(HashAlgorithm algorithm, std::string_view data) {
    FileHasher hasher(algorithm);
    hasher.update(data);
    return std::move(hasher).finalize_hex();
}

// The same seed gives the same bytes on every run, so a failure can be repeated. Each draw
// supplies one byte, its low eight bits.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

TEST(FileHasher, KnownVectors) {
    struct Case {
        HashAlgorithm algorithm;
        std::string_view input;
        std::string_view hex;
    };
    // Both digests of "363" begin with 00, so printing them without padding would give a string
    // that is too short.
    const Case cases[] = {
        {HashAlgorithm::Xxh64, "", "ef46db3751d8e999"},
        {HashAlgorithm::Xxh64, "abc", "44bc2cf5ad770999"},
        {HashAlgorithm::Xxh64, "363", "005cff848095736d"},   // below 2^60: leading zeros kept
        {HashAlgorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HashAlgorithm::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashAlgorithm::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {HashAlgorithm::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {HashAlgorithm::Md5, "363", "00411460f7c92d2124a67ea0f4cb5f85"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hash_of(c.algorithm, c.input), c.hex) << hash_algorithm_text(c.algorithm) << " of '" << c.input << "'";
}

// However the bytes are split (one piece, 4 MiB chunks, single bytes, random cuts with empty
// pieces), the hash is the same.
TEST(FileHasher, ResultDoesNotDependOnHowTheInputIsSplit) {
    // The 13 extra bytes keep the size off any block boundary. In 4 MiB steps the pieces are 4
    // MiB, 4 MiB and 1 MiB + 13, so the final one is partial.
    const std::string data = random_bytes(9 * 1024 * 1024 + 13, 7);
    for (auto algorithm : {HashAlgorithm::Xxh64, HashAlgorithm::Sha256, HashAlgorithm::Md5}) {
        SCOPED_TRACE(hash_algorithm_text(algorithm));
        const std::string whole = hash_of(algorithm, data);

        FileHasher chunks(algorithm);
        // substr() shortens the last piece by itself, so the tail needs no separate step.
        for (std::size_t at = 0; at < data.size(); at += 4 * 1024 * 1024)
            chunks.update(std::string_view(data).substr(at, 4 * 1024 * 1024));
        EXPECT_EQ(std::move(chunks).finalize_hex(), whole);

        // Single-byte updates run over a prefix only, to keep the test short, and are therefore
        // compared with the prefix's own hash instead of `whole`.
        const std::string_view prefix = std::string_view(data).substr(0, 70000);
        FileHasher bytes(algorithm);
        for (char c : prefix) bytes.update(std::string_view(&c, 1));
        EXPECT_EQ(std::move(bytes).finalize_hex(), hash_of(algorithm, prefix));

        // The generator lives outside the loop: each round goes on in its sequence and gets other
        // cuts, yet the whole series repeats from run to run.
        std::mt19937 random(11);
        for (int round = 0; round < 5; ++round) {
            FileHasher cuts(algorithm);
            std::size_t at = 0;
            while (at < data.size()) {
                // A draw of 0 feeds an empty piece and leaves `at` where it was; later draws move
                // it on.
                const std::size_t n = std::min<std::size_t>(random() % 200000, data.size() - at);
                cuts.update(std::string_view(data).substr(at, n));
                at += n;
            }
            EXPECT_EQ(std::move(cuts).finalize_hex(), whole) << "round " << round;
        }
    }
}

// The same bytes through the machine's standard tools.
TEST(FileHasher, AgreesWithTheStandardTools) {
    testing::TempHome home(false);
    const std::string data = random_bytes(5 * 1024 * 1024 + 3, 3);
    const auto file = home.path() / "data.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool reads it.
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    const std::pair<HashAlgorithm, std::string> tools[] = {
        {HashAlgorithm::Xxh64, "xxhsum -H1"}, {HashAlgorithm::Sha256, "sha256sum"}, {HashAlgorithm::Md5, "md5sum"}};
    for (const auto& [algorithm, tool] : tools) {
        FILE* pipe = ::popen((tool + " '" + file.string() + "'").c_str(), "r");
        ASSERT_TRUE(pipe);
        char line[256] = {};
        // popen() succeeds once the shell starts, even if the tool is not installed. That case
        // shows up here, as no line to read.
        ASSERT_TRUE(std::fgets(line, sizeof line, pipe)) << tool;
        ::pclose(pipe);
        // The tools print the digest, a space and the file name, so the text before the first
        // space is the hash.
        EXPECT_EQ(std::string(line).substr(0, std::string(line).find(' ')), hash_of(algorithm, data)) << tool;
    }
}

TEST(HashAlgorithm, RequestSpellingsAndStoredNames) {
    // No value at all selects XXH64. Letter case is ignored, and SHA-256 may be written with its
    // hyphen.
    const std::pair<std::optional<std::string>, HashAlgorithm> accepted[] = {
        {std::nullopt, HashAlgorithm::Xxh64}, {"XXH64", HashAlgorithm::Xxh64}, {"xxh64", HashAlgorithm::Xxh64},
        {"SHA256", HashAlgorithm::Sha256},    {"Sha256", HashAlgorithm::Sha256}, {"sha-256", HashAlgorithm::Sha256},
        {"md5", HashAlgorithm::Md5},
    };
    for (const auto& [text, algorithm] : accepted) {
        auto parsed = parse_hash_algorithm(text);
        ASSERT_TRUE(parsed) << text.value_or("(none)");
        EXPECT_EQ(*parsed, algorithm);
    }
    // An empty string is not the same as no value and is refused. Spaces are not trimmed, an
    // underscore does not replace the hyphen, and full-width letters do not count as ASCII ones.
    for (std::string text : {"SHA_256", " MD5", "MD5 ", "", "SHA-1", "xxh3", "ＭＤ5"}) {
        auto parsed = parse_hash_algorithm(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().display(),
                  "runtime error: Algoritm hash necunoscut: " + text + ". Se acceptă XXH64, SHA256 sau MD5.");
    }
    // Whatever spelling was accepted, one form is written out: "sha-256" becomes "SHA256".
    EXPECT_EQ(hash_algorithm_text(HashAlgorithm::Xxh64), "XXH64");
    EXPECT_EQ(hash_algorithm_text(HashAlgorithm::Sha256), "SHA256");
    EXPECT_EQ(hash_algorithm_text(HashAlgorithm::Md5), "MD5");
}

}  // namespace
}  // namespace tarnel::fileio
