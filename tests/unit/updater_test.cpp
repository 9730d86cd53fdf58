/*
 * Follows an update from manifest to replaced program. The parsers for Base64, signatures,
 * versions, manifests and ELF headers are run over tables of literal cases. The updater tests then
 * have a SigningKey sign a package, an UpdateServer offer it, and an Updater check for it and
 * install it over a program file in a temporary directory. The signed trusted comment outranks
 * what the manifest claims, and several refusals are tested twice: at the check, and again at the
 * install with an offer built by hand. After a refused install the program file is read back to
 * see that it is unchanged.
 */
#include "updater/updater.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <elf.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "fakes/quorvel_process.hpp"
#include "fakes/update_server.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/page_updater.hpp"
#include "updater/program_kind.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

using namespace tarnel;
using tarnel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) { return tarnel::testing::read_whole_file(path); }
void write_file(const fs::path& path, std::string_view bytes) { tarnel::testing::write_whole_file(path, bytes); }
using tarnel::testing::SigningKey;
using tarnel::testing::UpdateServer;

// Replaces line `index` of a text file with `line`.
std::string with_line(std::string text, int index, const std::string& line) {
    // getline drops the line ends and each line is written back with one, so the result ends in a
    // newline even if the input did not.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // at() throws when the text has no such line, so a wrong index cannot silently leave the text
    // as it was.
    lines.at(static_cast<std::size_t>(index)) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string line_of(const std::string& text, int index) {
    std::istringstream in(text);
    std::string l;
    for (int i = 0; i <= index; ++i) std::getline(in, l);
    return l;
}

// Takes the key in its configured form and the signature as plain file text, then verifies. A text
// that does not parse and a signature that does not match both come back as an error, so callers
// who care which it was must look at the message.
Result<> check(const SigningKey& key, const std::string& sig_text, std::string_view data) {
    auto pk = updater::parse_public_key_setting(key.setting());
    if (!pk) return std::unexpected(pk.error());
    auto sig = updater::parse_signature(sig_text);
    if (!sig) return std::unexpected(sig.error());
    return updater::verify(*pk, *sig, data);
}

}  // namespace

TEST(Minisign, VerifiesOnlyTheSignedFileUnderTheConfiguredKey) {
    SigningKey key, other;
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one.
    const std::string data = "\x7f" "ELF new program";
    const auto hashed = key.sign(data);
    // The second argument asks for the older "Ed" form, which signs the file's bytes themselves;
    // the "ED" form above signs a hash of them.
    const auto legacy = key.sign(data, true);
    // The global signature over a changed trusted comment: the signature line stays valid.
    const auto forged_comment = with_line(hashed, 2, "trusted comment: build 8");
    // A signature of another key, relabelled with the configured key's id.
    auto foreign = other.sign(data);
    {
        // The decoded line holds 2 bytes of algorithm, 8 of key id and 64 of signature. Copying
        // bytes 2 to 9 from our own signature gets the foreign one past the comparison of key ids,
        // so only the cryptographic check is left to refuse it.
        auto raw = *util::base64_decode(line_of(foreign, 1));
        const auto own = *util::base64_decode(line_of(hashed, 1));
        raw.replace(2, 8, own.substr(2, 8));
        foreign = with_line(foreign, 1, util::base64_encode(raw));
    }
    struct Case { const char* name; std::string sig; std::string data; bool ok; };
    // The two tampered cases differ on purpose: one adds a byte, the other changes the first byte
    // and keeps the length.
    const Case cases[] = {
        {"prehashed ED", hashed, data, true},
        {"legacy Ed", legacy, data, true},
        {"tampered file", hashed, data + "!", false},
        {"tampered file, legacy", legacy, "x" + data.substr(1), false},
        {"other key", other.sign(data), data, false},
        {"other key under our id", foreign, data, false},
        {"trusted comment changed", forged_comment, data, false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(check(key, c.sig, c.data)), c.ok) << c.name;
    // A signature with another key's id gets a message of its own, which tells the user about a
    // wrong key and not a damaged file.
    EXPECT_NE(check(key, other.sign(data), data).error().display().find("altă cheie"), std::string::npos);
}

TEST(Minisign, RefusesMalformedKeysAndSignatures) {
    SigningKey key;
    const auto sig = key.sign("data");
    const auto sig_line = line_of(sig, 1);
    const auto global_line = line_of(sig, 3);
    struct Case { const char* name; std::string text; };
    // Each text breaks one thing. Replacing the last four characters with "!!!!" keeps the length
    // a multiple of four, so only the alphabet is wrong. A signature line decodes to 74 bytes and
    // a global signature to 64, so 73 and 63 are each one short. For the last case, the search
    // starts before the final newline, finds the one that ends the third line and cuts after it,
    // which drops the global signature.
    const Case bad_signatures[] = {
        {"not Base64", with_line(sig, 1, sig_line.substr(0, sig_line.size() - 4) + "!!!!")},
        {"Base64 without padding", with_line(sig, 1, sig_line.substr(0, sig_line.size() - 1))},
        {"short signature", with_line(sig, 1, util::base64_encode(util::base64_decode(sig_line)->substr(0, 73)))},
        {"short global signature", with_line(sig, 3, util::base64_encode(util::base64_decode(global_line)->substr(0, 63)))},
        {"unknown algorithm", with_line(sig, 1, util::base64_encode("Eb" + util::base64_decode(sig_line)->substr(2)))},
        {"no trusted comment", with_line(sig, 2, "comment: x")},
        {"three lines", sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1)},
    };
    for (const auto& c : bad_signatures) EXPECT_FALSE(updater::parse_signature(c.text)) << c.name;
    // The untouched signature has to parse, or the refusals above would prove nothing. The Base64
    // form wraps the whole four-line file, which is how an offer carries it.
    EXPECT_TRUE(updater::parse_signature(sig));
    EXPECT_TRUE(updater::parse_signature_base64(util::base64_encode(sig)));

    const auto key_file = key.public_file();
    const auto key_line = line_of(key_file, 1);
    // Accepts the two-line key file as well as the key line alone.
    EXPECT_TRUE(updater::parse_public_key(key_file));
    EXPECT_TRUE(updater::parse_public_key(key_line));
    EXPECT_FALSE(updater::parse_public_key_setting("not base64 at all"));
    // A key line decodes to 42 bytes: 2 of algorithm, 8 of key id and 32 of key. 41 bytes are one
    // short, and the next case has the right length but an unknown algorithm.
    EXPECT_FALSE(updater::parse_public_key(util::base64_encode(util::base64_decode(key_line)->substr(0, 41))));
    EXPECT_FALSE(updater::parse_public_key(util::base64_encode("EX" + util::base64_decode(key_line)->substr(2))));
    // The key id in the file's comment is written without leading zeros, so its length varies.
    EXPECT_TRUE(updater::parse_public_key_setting(key.setting()));
}

TEST(Base64, DecodesStrictly) {
    struct Case { std::string_view text; std::optional<std::string> bytes; };
    // Each byte string has exactly one accepted text. In "Zg==" the g stands for 32, whose low
    // four bits are zero; in "Zh==" the h stands for 33 and leaves a stray bit, so it is refused
    // although a lax decoder would also read it as "f". Padding may stand only at the very end,
    // and line breaks and the URL-safe alphabet are refused.
    const Case cases[] = {
        {"", std::string()}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
        {"Zg=", std::nullopt}, {"Zh==", std::nullopt} /* stray low bits */, {"Zm9v\n", std::nullopt},
        {"Z===", std::nullopt}, {"Zg==Zg==", std::nullopt}, {"Zm-v", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(util::base64_decode(c.text), c.bytes) << c.text;
}

TEST(UpdaterVersions, OffersOnlyStrictlyNewerVersions) {
    struct Case { const char* a; const char* b; std::optional<int> order; };
    // The order is that of semantic versioning. Numbers compare as numbers, so 0.10.0 is above
    // 0.9.0 and beta.2 below beta.11. A pre-release comes before its release, a numeric identifier
    // before a word, and a shorter list of identifiers before a longer one that begins the same;
    // build metadata does not count. A leading v is allowed, but two parts, a leading zero or a
    // word give no order at all, which is different from 0.
    const Case cases[] = {
        {"0.2.0", "0.1.0", 1}, {"0.1.0", "0.1.0", 0}, {"v0.1.0", "0.1.0", 0}, {"0.0.9", "0.1.0", -1},
        {"0.10.0", "0.9.0", 1}, {"1.0.0-beta", "1.0.0", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha", 1}, {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0+build5", "1.0.0", 0},
        {"1.0", "1.0.0", std::nullopt}, {"01.0.0", "1.0.0", std::nullopt}, {"latest", "1.0.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdaterManifest, ReadsThePlatformsPackageOrTheSingleOne) {
    const auto both = R"({"version":"v0.2.0","notes":"Mai repede","pub_date":"2026-12-01T00:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://u/x","signature":"c2ln"},"darwin-aarch64":{"url":"https://u/m","signature":"bQ=="}}})";
    auto m = updater::parse_manifest(both, "linux-x86_64");
    ASSERT_TRUE(m) << m.error().display();
    // The leading v of the manifest's version is dropped, so later comparisons and messages see
    // the plain number.
    EXPECT_EQ(m->version, "0.2.0");
    EXPECT_EQ(m->url, "https://u/x");
    EXPECT_EQ(m->notes, "Mai repede");
    // A platform missing from the table is an error; another platform's package is never taken in
    // its place.
    EXPECT_FALSE(updater::parse_manifest(both, "linux-riscv64"));
    // The short form has url and signature at the top level and no table of platforms. Notes are
    // optional, while the signature and a readable version are required, as the refusals below
    // show.
    auto single = updater::parse_manifest(R"({"version":"0.3.0","url":"https://u/y","signature":"c2ln"})", "linux-x86_64");
    ASSERT_TRUE(single);
    EXPECT_FALSE(single->notes);
    EXPECT_FALSE(updater::parse_manifest(R"({"version":"soon","url":"https://u/y","signature":"c2ln"})", "linux-x86_64"));
    EXPECT_FALSE(updater::parse_manifest(R"({"version":"0.3.0","url":"https://u/y"})", "linux-x86_64"));
    EXPECT_FALSE(updater::parse_manifest("[1]", "linux-x86_64"));
}

namespace {

// Stands for the installed program, alone in its own directory so that a test can count what an
// install leaves beside it. `dir` must be declared before `program`, whose initialiser uses its
// path. The mode 0750 is an uncommon one, so a replacement made with default permissions would
// show.
struct Installed {
    TempDir dir;
    fs::path program = dir.path() / "quorvel";
    Installed() {
        write_file(program, "\x7f" "ELF old program");
        fs::permissions(program, fs::perms(0750));
    }
};

// The installed version is always 0.1.0, so an offer has to be above that to be taken. The target
// is that of the running build, which lets the same tests work on different machines.
updater::Updater make_updater(const UpdateServer& server, const SigningKey& key, const fs::path& program) {
    return updater::Updater({.endpoints = {server.manifest_url()}, .pubkey = key.setting(),
                             .current_version = "0.1.0", .program = program, .target = updater::platform_target()},
                            util::HttpClient::create());
}

}  // namespace

TEST(Updater, OffersANewerReleaseOnly) {
    SigningKey key;
    UpdateServer server;
    Installed installed;
    const auto updater = make_updater(server, key, installed.program);
    struct Case { const char* version; bool offered; };
    for (const auto& c : {Case{"0.2.0", true}, Case{"0.1.0", false}, Case{"0.0.9", false}}) {
        // The signature names the same version as the manifest, so the comparison with the
        // installed version alone decides. One updater serves the three rounds and has to see each
        // new manifest.
        server.offer(c.version, "\x7f" "ELF", key.sign_release("\x7f" "ELF", c.version));
        // Having no update is a success that holds an empty optional; an error means the check
        // itself could not be done.
        auto found = updater.check();
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(found->has_value(), c.offered) << c.version;
        if (c.offered) {
            EXPECT_EQ((*found)->version, c.version);
            EXPECT_EQ((*found)->current_version, "0.1.0");
            // The markup in the notes arrives as it was written, neither escaped nor removed.
            EXPECT_EQ((*found)->notes, "Note <b>noi</b>");
        }
    }
    // Without endpoints and a key the check is an error, not a quiet "no update".
    const updater::Updater unconfigured({.current_version = "0.1.0"}, util::HttpClient::create());
    EXPECT_FALSE(unconfigured.check());
}

TEST(Updater, InstallsAVerifiedPackageInPlaceWithProgress) {
    SigningKey key;
    UpdateServer server;
    Installed installed;
    // The package has to begin as a program for this machine, because the install reads its
    // header. Padding it to 3 << 20, or 3145728, bytes only adds to the end.
    std::string package = tarnel::testing::program_file("");
    package.resize(3 << 20, 'n');
    // Signing comes after the padding, since the signature has to cover the bytes that are served.
    server.offer("0.2.0", package, key.sign_release(package, "0.2.0"));
    const auto updater = make_updater(server, key, installed.program);
    auto offer = updater.check();
    ASSERT_TRUE(offer && *offer);

    std::vector<updater::DownloadEvent> events;
    auto done = updater.download_and_install(**offer, [&](const auto& e) { events.push_back(e); });
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(read_file(installed.program), package);
    // The new file takes over the old program's 0750.
    EXPECT_EQ(fs::status(installed.program).permissions() & fs::perms::all, fs::perms(0750));
    // Has to be fatal: the front, the back and the loop below rely on a Started, at least one
    // Progress and a Finished event.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, updater::DownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().content_length, package.size());
    EXPECT_EQ(events.back().kind, updater::DownloadEvent::Kind::Finished);
    // chunk_length is the size of one chunk, not a running total, so the chunks between the first
    // and last event must add up to the package.
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, updater::DownloadEvent::Kind::Progress);
        received += events[i].chunk_length;
    }
    EXPECT_EQ(received, package.size());
    EXPECT_EQ(std::distance(fs::directory_iterator(installed.dir.path()), fs::directory_iterator()), 1)
        << "no temporary file stays beside the program";
}

TEST(Updater, NeverInstallsWhatDoesNotVerify) {
    SigningKey key, other;
    UpdateServer server;
    Installed installed;
    const auto old_program = read_file(installed.program);
    const auto updater = make_updater(server, key, installed.program);
    const std::string package = tarnel::testing::program_file("new");
    // `offered`: the check can tell without the package; the download refuses all the same.
    struct Case { const char* name; std::string served; std::string signature; bool offered; };
    // The check sees only the manifest and the signature. It therefore offers the tampered package
    // and the script, whose signatures are sound in themselves, and refuses a foreign key or an
    // edited trusted comment. The script passes verification as well and fails only because it is
    // not a program.
    const Case cases[] = {
        {"tampered package", package + "x", key.sign_release(package, "0.2.0"), true},
        {"signed by another key", package, other.sign_release(package, "0.2.0"), false},
        {"forged trusted comment", package,
         with_line(key.sign_release(package, "0.2.0"), 2, "trusted comment: version:0.2.0 forged"), false},
        {"signed but not a program", "#!/bin/sh\n", key.sign_release("#!/bin/sh\n", "0.2.0"), true},
    };
    for (const auto& c : cases) {
        server.offer("0.2.0", c.served, c.signature);
        auto offer = updater.check();
        EXPECT_EQ(offer && *offer, c.offered) << c.name;
        // Built by hand because check() returns no offer for the cases it refuses, yet the
        // download has to refuse those on its own. The signature goes in as Base64 of the whole
        // signature file.
        const updater::UpdateOffer held{"0.2.0", "0.1.0", std::nullopt, std::nullopt, server.url("/pkg"),
                                        util::base64_encode(c.signature)};
        bool finished = false;
        // Finished must not be reported for a package that fails verification. The script is
        // exempt, since its bytes do verify and it is turned down only for what they contain.
        auto done = updater.download_and_install(held, [&](const auto& e) {
            finished |= e.kind == updater::DownloadEvent::Kind::Finished && std::string_view(c.name) != "signed but not a program";
        });
        EXPECT_FALSE(done) << c.name;
        EXPECT_FALSE(finished) << c.name;
        EXPECT_EQ(read_file(installed.program), old_program) << c.name;
    }
}

// A hostile server offers an old package the maker once signed, under a manifest saying it is
// newer: the version signed in the trusted comment is the one that counts, at the check and
// again before the download.
TEST(Updater, TakesAPackageOnlyAsTheNewerVersionItIsSignedFor) {
    SigningKey key;
    UpdateServer server;
    Installed installed;
    const auto old_program = read_file(installed.program);
    const auto updater = make_updater(server, key, installed.program);
    // The same validly signed bytes are used throughout, so only the version in the trusted
    // comment can decide.
    const std::string old_release = "\x7f" "ELF 0.0.9 with its holes";
    struct Case { const char* manifest; std::string comment; std::string refusal; };
    // An empty refusal means the offer is accepted. The comment is read as fields separated by
    // tabs or spaces, and exactly one version field must be there: two are refused with the same
    // message as none. A pre-release is a different version, so 0.2.0-rc.1 does not pass for
    // 0.2.0, while a leading v makes no difference.
    const Case cases[] = {
        {"99.0.0", "timestamp:1700000000\tfile:quorvel\tversion:0.0.9",
         "Pachetul de actualizare este semnat pentru versiunea 0.0.9, nu pentru versiunea 99.0.0 anunțată de server"},
        {"0.2.0", "timestamp:1700000000\tfile:quorvel",
         "Semnătura actualizării nu conține versiunea pachetului (version:X.Y.Z în comentariul de încredere)"},
        {"0.2.0", "version:0.2.0\tversion:0.0.9",
         "Semnătura actualizării nu conține versiunea pachetului (version:X.Y.Z în comentariul de încredere)"},
        {"0.2.0", "version:0.2.0-rc.1",
         "Pachetul de actualizare este semnat pentru versiunea 0.2.0-rc.1, nu pentru versiunea 0.2.0 anunțată de server"},
        {"0.2.0", "version:v0.2.0", ""},
        {"0.2.0", "file:quorvel version:0.2.0", ""},
    };
    for (const auto& c : cases) {
        // The comment is part of what is signed here, so each signature is valid and a refusal can
        // come only from what the comment says.
        server.offer(c.manifest, old_release, key.sign(old_release, false, c.comment));
        auto offer = updater.check();
        if (c.refusal.empty()) {
            ASSERT_TRUE(offer && *offer) << c.comment << (offer ? "" : offer.error().display());
            EXPECT_EQ((*offer)->version, c.manifest);
            continue;
        }
        ASSERT_FALSE(offer) << c.comment;
        EXPECT_EQ(offer.error().display(), "runtime error: " + c.refusal) << c.comment;
    }

    // An offer held from earlier, whatever it claims, is checked again before a byte is fetched.
    struct Held { const char* claimed; const char* signed_for; std::string refusal; };
    // The first offer claims more than its signature says. In the second, claim and signature
    // agree, but on the installed version: being equal is not enough, the package has to be newer.
    const Held held_cases[] = {
        {"99.0.0", "0.0.9",
         "Pachetul de actualizare este semnat pentru versiunea 0.0.9, nu pentru versiunea 99.0.0 anunțată de server"},
        {"0.1.0", "0.1.0",
         "Pachetul de actualizare semnat pentru versiunea 0.1.0 nu este mai nou decât versiunea instalată 0.1.0"},
    };
    for (const auto& c : held_cases) {
        const updater::UpdateOffer held{c.claimed, "0.1.0", std::nullopt, std::nullopt, server.url("/pkg"),
                                        util::base64_encode(key.sign_release(old_release, c.signed_for))};
        std::vector<updater::DownloadEvent> events;
        auto done = updater.download_and_install(held, [&](const auto& e) { events.push_back(e); });
        ASSERT_FALSE(done) << c.claimed;
        EXPECT_EQ(done.error().display(), "runtime error: " + c.refusal);
        EXPECT_TRUE(events.empty()) << "refused before the download";
        EXPECT_EQ(read_file(installed.program), old_program);
    }
}

TEST(UpdaterProgramKind, ReadsTheMachineOfAProgramFromItsHeaderOnly) {
    // An ELF header: class, byte order, version, then e_type and e_machine after the 16 bytes of e_ident.
    auto header = [](std::uint8_t elf_class, std::uint8_t order, std::uint16_t type, std::uint16_t machine) {
        // 64 bytes is the size of a 64-bit ELF header; the 32-bit one is shorter, and the fields
        // set here lie at the same offsets in both.
        std::string h(64, '\0');
        h.replace(0, 4, "\x7f" "ELF");
        h[EI_CLASS] = static_cast<char>(elf_class);
        h[EI_DATA] = static_cast<char>(order);
        h[EI_VERSION] = EV_CURRENT;
        // Writes a 16-bit field in the byte order the header declares. EM_X86_64 is 62, or 0x003e:
        // little-endian puts 3e at offset 18 and 00 at 19, while big-endian puts the high byte
        // first. A reader that ignored the order would take the ppc64 header for some other
        // machine.
        auto put = [&](std::size_t at, std::uint16_t v) {
            h[at + (order == ELFDATA2MSB ? 1 : 0)] = static_cast<char>(v & 0xff);
            h[at + (order == ELFDATA2MSB ? 0 : 1)] = static_cast<char>(v >> 8);
        };
        put(16, type);
        put(18, machine);
        return h;
    };
    struct Case { const char* what; std::string header; std::optional<std::string> machine; };
    // ET_DYN counts as a program because position-independent executables carry that type; object
    // files and core dumps do not. A machine without a known name is still a program, named by its
    // number and class. The short header stops at 19 bytes, halfway through the machine field at
    // 18 and 19, so it must be refused and not read past its end.
    const Case cases[] = {
        {"x86-64 program", header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64), "x86_64"},
        {"aarch64 program", header(ELFCLASS64, ELFDATA2LSB, ET_EXEC, EM_AARCH64), "aarch64"},
        {"32-bit x86 program", header(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_386), "i386"},
        {"big-endian ppc64", header(ELFCLASS64, ELFDATA2MSB, ET_EXEC, EM_PPC64), "ppc64"},
        {"an unknown machine", header(ELFCLASS64, ELFDATA2LSB, ET_EXEC, 4242), "mașina ELF 4242 (64 biți)"},
        {"an object file", header(ELFCLASS64, ELFDATA2LSB, ET_REL, EM_X86_64), std::nullopt},
        {"a core dump", header(ELFCLASS64, ELFDATA2LSB, ET_CORE, EM_X86_64), std::nullopt},
        {"no class", header(0, ELFDATA2LSB, ET_EXEC, EM_X86_64), std::nullopt},
        {"a header cut short", header(ELFCLASS64, ELFDATA2LSB, ET_EXEC, EM_X86_64).substr(0, 19), std::nullopt},
        {"a script", "#!/bin/sh\nexec true\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto kind = updater::program_kind(c.header);
        // Fatal, because the name is compared only when both sides have a value.
        ASSERT_EQ(kind.has_value(), c.machine.has_value()) << c.what;
        if (kind) {
            EXPECT_EQ(updater::machine_name(*kind), *c.machine) << c.what;
        }
    }
    const auto x86 = updater::program_kind(header(ELFCLASS64, ELFDATA2LSB, ET_EXEC, EM_X86_64));
    // Same machine number with the 32-bit class, so the two kinds can differ only by class.
    const auto x32 = updater::program_kind(header(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_X86_64));
    ASSERT_TRUE(x86 && x32);
    EXPECT_NE(*x86, *x32) << "the class counts as much as the machine";
    EXPECT_TRUE(updater::check_runs_here(tarnel::testing::program_file("")));
}

TEST(UpdaterManifest, ReadsTheSignedTargetOnceOrNotAtAll) {
    struct Case { const char* comment; std::optional<std::string> target; bool valid; };
    // `valid` is about reading the comment and `target` about what it says. A comment that names
    // no target is valid and gives an empty value, as in older releases. An empty target field, or
    // a second one, is an error, so there is never a choice between two.
    const Case cases[] = {
        {"timestamp:1\tfile:quorvel\tversion:0.2.0", std::nullopt, true},
        {"version:0.2.0\ttarget:linux-aarch64", "linux-aarch64", true},
        {"target:linux-x86_64 version:0.2.0", "linux-x86_64", true},
        {"version:0.2.0\ttarget:", std::nullopt, false},
        {"target:linux-x86_64\ttarget:linux-aarch64", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto target = updater::signed_target(c.comment);
        // This has_value() belongs to the outer result; the optional target inside it is compared
        // only once that has succeeded.
        ASSERT_EQ(target.has_value(), c.valid) << c.comment;
        if (target) {
            EXPECT_EQ(*target, c.target) << c.comment;
        }
    }
}

// A release built for another machine, signed as releases are: refused by the target it was
// signed for before anything is fetched, or, signed before releases named their target, by its
// program header before anything is replaced. A release of this machine signed either way installs.
TEST(Updater, TakesOnlyAProgramForThisMachine) {
    SigningKey key;
    UpdateServer server;
    Installed installed;
    const auto updater = make_updater(server, key, installed.program);
    const std::string here = updater::platform_target();
    const std::string arm = tarnel::testing::program_file("arm build", EM_AARCH64);
    const std::string mine = tarnel::testing::program_file("this build");
    // The expected text takes this machine's name from the header of a program built for it, so it
    // fits whichever machine runs the test.
    const std::string arm_here = "Pachetul de actualizare este un program pentru aarch64, iar acest calculator rulează " +
                                 updater::machine_name(*updater::program_kind(mine)) +
                                 ": actualizarea nu a fost instalată";
    struct Case {
        const char* what;
        std::string package;
        std::optional<std::string> target;
        std::string refused_at_check;
        std::string refused_at_install;
    };
    // The check knows only the signed target and stops the first case there. In the second the
    // signature names this target although the bytes are for aarch64, and in the third it names
    // none, so both pass the check and are caught by the program header after the download. The
    // last two install.
    const Case cases[] = {
        {"aarch64 signed for its own target", arm, "linux-aarch64",
         "Pachetul de actualizare este semnat pentru platforma linux-aarch64, nu pentru " + here +
             ", pe care rulează Quorvel",
         ""},
        {"aarch64 signed for this target", arm, here, "", arm_here},
        {"aarch64 signed without a target", arm, std::nullopt, "", arm_here},
        {"this machine's signed without a target", mine, std::nullopt, "", ""},
        {"this machine's signed for this target", mine, here, "", ""},
    };
    for (const auto& c : cases) {
        // A case that installs replaces this file, so it is put back each time; otherwise the last
        // case would start from the package of the one before.
        write_file(installed.program, "\x7f" "ELF old program");
        // 99.0.0 is far above the installed 0.1.0, so the version is never the reason for a
        // refusal here.
        server.offer("99.0.0", c.package, key.sign_release(c.package, "99.0.0", c.target));
        auto offer = updater.check();
        if (!c.refused_at_check.empty()) {
            ASSERT_FALSE(offer) << c.what;
            EXPECT_EQ(offer.error().display(), "runtime error: " + c.refused_at_check) << c.what;
            continue;
        }
        ASSERT_TRUE(offer && *offer) << c.what << (offer ? "" : offer.error().display());
        auto done = updater.download_and_install(**offer, [](const auto&) {});
        if (c.refused_at_install.empty()) {
            ASSERT_TRUE(done) << c.what << ": " << done.error().display();
            EXPECT_EQ(read_file(installed.program), c.package) << c.what;
            continue;
        }
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error().display(), "runtime error: " + c.refused_at_install) << c.what;
        EXPECT_EQ(read_file(installed.program), "\x7f" "ELF old program") << c.what;
        // A refused install leaves only the program in the directory, with no downloaded file
        // beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(installed.dir.path()), fs::directory_iterator()), 1) << c.what;
    }
}

TEST(Updater, RefusesAPackageOverTheSizeCap) {
    SigningKey key;
    UpdateServer server;
    Installed installed;
    std::string package = tarnel::testing::program_file("");
    package.resize(1 << 20, 'z');
    server.offer("0.2.0", package, key.sign_release(package, "0.2.0"));
    // Built directly because the cap has to be set: 64 << 10 is 65536 bytes, and the package of 1
    // << 20, or 1048576, bytes is sixteen times that. The package is properly signed and starts as
    // a program for this machine, so its size is the one thing wrong with it.
    updater::Updater updater({.endpoints = {server.manifest_url()}, .pubkey = key.setting(),
                              .current_version = "0.1.0", .program = installed.program,
                              .target = updater::platform_target(), .max_package_bytes = 64 << 10},
                             util::HttpClient::create());
    auto offer = updater.check();
    // The cap plays no part in the check, which still makes the offer; the limit applies when the
    // package is fetched.
    ASSERT_TRUE(offer && *offer);
    auto done = updater.download_and_install(**offer, [](const auto&) {});
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().display().find("limita"), std::string::npos) << done.error().display();
    EXPECT_EQ(read_file(installed.program), "\x7f" "ELF old program");
}

namespace {

// A manifest offering 0.2.0, signed as such, whose notes are `notes`.
std::string manifest_with_notes(const UpdateServer& server, const SigningKey& key, const std::string& notes) {
    // A four-byte package is enough to sign, because the tests that use this manifest stop at the
    // check and never download.
    const std::string signature = util::base64_encode(key.sign_release("\x7f" "ELF", "0.2.0"));
    // A braced list becomes a JSON object only when each element is a pair that starts with a
    // string. The outer braces around the platform entry make it an object with one key; without
    // them it would turn into an array.
    return Json{{"version", "0.2.0"},
                {"notes", notes},
                {"platforms", {{updater::platform_target(), {{"url", server.url("/pkg")}, {"signature", signature}}}}}}
        .dump();
}

// `times` counts copies of the piece, not bytes: "ă" takes two bytes in UTF-8, so the result is
// then twice as long in bytes.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(Updater, ReadsTheManifestUpToItsCapAndCutsLongNotes) {
    SigningKey key;
    UpdateServer server;
    Installed installed;
    const auto updater = make_updater(server, key, installed.program);
    // Made of two-byte characters, so a limit counted in bytes would cut these notes at half the
    // expected length.
    const std::string cut = repeated("ă", updater::kMaxNotesChars);
    struct Case {
        const char* name;
        std::string notes;
        std::optional<std::string> shown;   // none: the check fails
    };
    // Notes at the limit stay as they are. One character more is replaced by an ellipsis, so the
    // shown text is the limit plus that one sign. In the last case the notes alone fill 1 << 20 =
    // 1048576 bytes, the whole cap, and the JSON around them takes the manifest over it.
    const Case cases[] = {
        {"notes at the limit", cut, cut},
        {"notes one character over", cut + "ș", cut + "…"},
        {"a manifest just over the cap", repeated("x", 1 << 20), std::nullopt},
    };
    for (const auto& c : cases) {
        server.serve_manifest(manifest_with_notes(server, key, c.notes));
        auto offer = updater.check();
        if (!c.shown) {
            ASSERT_FALSE(offer) << c.name;
            // A manifest over the cap fails the check as a whole; it is not cut short the way long
            // notes are.
            EXPECT_EQ(offer.error().display(),
                      "runtime error: Manifestul actualizării depășește limita de 1048576 octeți și nu a fost citit");
            continue;
        }
        ASSERT_TRUE(offer && *offer) << c.name;
        EXPECT_EQ((*offer)->notes, c.shown) << c.name;
    }
}

TEST(PageUpdater, HoldsAnOfferUnderItsIdUntilClosed) {
    SigningKey key;
    UpdateServer server;
    Installed installed;
    std::string package = tarnel::testing::program_file("page");
    server.offer("0.2.0", package, key.sign_release(package, "0.2.0"));
    updater::PageUpdater page(std::make_shared<updater::Updater>(make_updater(server, key, installed.program)));
    std::vector<std::string> events;
    // Keeps only the event names, which is enough to see where a download starts and ends.
    const auto record = [&](const Json& e) { events.push_back(e["event"].get<std::string>()); };

    auto offer = page.call("check", Json::object(), record);
    ASSERT_TRUE(offer) << offer.error().display();
    EXPECT_EQ((*offer)["version"], "0.2.0");
    EXPECT_EQ((*offer)["currentVersion"], "0.1.0");
    EXPECT_EQ((*offer)["body"], "Note <b>noi</b>");
    // The id from the check is how later calls name the offer; the page never sends the package
    // address or the signature back.
    const Json rid{{"rid", (*offer)["rid"]}};
    // Order matters: install works on what download fetched for this id, so before that it must
    // fail.
    EXPECT_FALSE(page.call("install", rid, record)) << "nothing downloaded yet";
    // The two steps are separate here: the download reports its events and leaves the program
    // alone, and only the install that follows replaces it.
    ASSERT_TRUE(page.call("download", rid, record));
    EXPECT_EQ(events.front(), "Started");
    EXPECT_EQ(events.back(), "Finished");
    EXPECT_EQ(read_file(installed.program), "\x7f" "ELF old program") << "download alone installs nothing";
    ASSERT_TRUE(page.call("install", rid, record));
    EXPECT_EQ(read_file(installed.program), package);
    ASSERT_TRUE(page.call("close", rid, record));
    // Closing drops the offer, so its id no longer leads to anything, even for the call that would
    // download afresh.
    EXPECT_FALSE(page.call("download_and_install", rid, record));
    EXPECT_FALSE(page.call("download", Json{{"rid", "1"}}, record));

    // A null updater is allowed and stands for a build without update settings; the call answers
    // with an error instead of using the pointer.
    updater::PageUpdater unconfigured(nullptr);
    auto refused = unconfigured.call("check", Json::object(), record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "runtime error: Actualizările nu sunt configurate");
}
