/*
 * Finds, downloads and installs updates of the running program. check asks the configured
 * endpoints in order and returns an offer only when the signed comment confirms its version;
 * download fetches that offer into memory and verifies it; install writes it beside the program
 * and renames it into place. The methods are const and keep nothing between calls, so the offer
 * and the package travel through the caller. check_signed_release is applied both before offering
 * and before downloading. install itself checks only the program header, so it must be given a
 * package that download has returned.
 */
#include "updater/updater.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/program_kind.hpp"
#include "util/log.hpp"

namespace tarnel::updater {

namespace {

std::string http_failure(const util::HttpError& error) { return error.text; }

std::string status_text(std::uint16_t status) {
    return std::to_string(status) + " " + std::string(util::status_reason(status));
}

// Gives a number only when the whole value is digits, apart from trailing blanks or CR: "1024\r"
// gives 1024, while "1024k", an empty value or one past 64 bits gives nothing.
std::optional<std::uint64_t> parse_length(std::string_view value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return length;
}

Result<> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes also counts as failure, otherwise the loop could spin without
        // progress.
        if (n <= 0) return fail(AppError::io(std::error_code(errno, std::generic_category()), "write"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A server may offer an old package that the maker once signed under any version number it
// likes: the offer is the version it claims only when the maker signed that very version, and
// it is taken only when that version is newer than the one running. A release signed for
// another platform is refused here too; one signed before releases named their platform is
// left to the check of its program header at the install.
Result<> check_signed_release(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const std::string& offered, const UpdaterSettings& settings) {
    // This has to come first: the version and target read below mean something only once the
    // comment is proven to be the key holder's.
    if (auto trusted = verify_trusted_comment(key, signature); !trusted) return trusted;
    const auto version = signed_version(signature.trusted_comment);
    if (!version)
        return fail_runtime("Semnătura actualizării nu conține versiunea pachetului "
                            "(version:X.Y.Z în comentariul de încredere)");
    // The comparison is on the text, stricter than version precedence: "1.2.0+a" and "1.2.0" rank
    // equal but do not match here.
    if (*version != offered)
        return fail_runtime("Pachetul de actualizare este semnat pentru versiunea " + *version +
                            ", nu pentru versiunea " + offered + " anunțată de server");
    const auto order = compare_versions(*version, settings.current_version);
    // An equal version is refused like an older one, and so is a current version that cannot be
    // parsed.
    if (!order || *order <= 0)
        return fail_runtime("Pachetul de actualizare semnat pentru versiunea " + *version +
                            " nu este mai nou decât versiunea instalată " + settings.current_version);
    auto target = signed_target(signature.trusted_comment);
    if (!target) return std::unexpected(target.error());
    // A comment without a target passes; one that names a target must match the configured one
    // exactly.
    if (*target && **target != settings.target)
        return fail_runtime("Pachetul de actualizare este semnat pentru platforma " + **target +
                            ", nu pentru " + settings.target + ", pe care rulează Quorvel");
    return {};
}

}  // namespace

Updater::Updater(UpdaterSettings settings, std::shared_ptr<util::HttpClient> http)
    : settings_(std::move(settings)), http_(std::move(http)) {}

Result<std::optional<UpdateOffer>> Updater::check() const {
    if (settings_.endpoints.empty() || settings_.pubkey.empty())
        return fail_runtime("Actualizările nu sunt configurate");
    // Each failed endpoint overwrites this, so when none answers usefully the user sees the reason
    // of the last one tried.
    std::string last_error;
    for (const auto& endpoint : settings_.endpoints) {
        util::HttpRequest request{.url = endpoint, .max_body = settings_.max_manifest_bytes};
        request.headers = {{"Accept", "application/json"}};
        auto reply = http_->send(request);
        if (!reply && reply.error().kind == util::HttpError::Kind::TooLarge) {
            last_error = fmt::format("Manifestul actualizării depășește limita de {} octeți și nu a fost citit",
                                     settings_.max_manifest_bytes);
            // An oversized, unreachable or refusing server only moves the search on to the next
            // endpoint.
            continue;
        }
        if (!reply) {
            last_error = "Serverul de actualizări nu răspunde: " + http_failure(reply.error());
            continue;
        }
        // 204 is the server's way to say that there is no update. It ends the search, and later
        // endpoints are not asked.
        if (reply->status == 204) return std::optional<UpdateOffer>{};
        if (reply->status != 200) {
            last_error = "Serverul de actualizări a răspuns " + status_text(reply->status);
            continue;
        }
        auto manifest = parse_manifest(reply->body, settings_.target);
        // From a 200 reply on, the endpoint's answer is final: a bad manifest, key or signature
        // fails the whole check instead of trying the next one.
        if (!manifest) return std::unexpected(manifest.error());
        const auto order = compare_versions(manifest->version, settings_.current_version);
        if (!order) return fail_runtime("Versiunea curentă nu poate fi comparată: " + settings_.current_version);
        if (*order <= 0) return std::optional<UpdateOffer>{};
        // Never shown as newer unless it is: the signed version is read before it is offered.
        auto key = parse_public_key_setting(settings_.pubkey);
        if (!key) return std::unexpected(key.error());
        auto signature = parse_signature_base64(manifest->signature);
        if (!signature) return std::unexpected(signature.error());
        if (auto claimed = check_signed_release(*key, *signature, manifest->version, settings_);
            !claimed)
            return std::unexpected(claimed.error());
        // The signature travels on in its Base64 form, and download parses and checks it again.
        return std::optional<UpdateOffer>{UpdateOffer{manifest->version, settings_.current_version,
                                                      manifest->notes, manifest->pub_date, manifest->url,
                                                      manifest->signature}};
    }
    return fail_runtime(last_error);
}

Result<std::string> Updater::download(const UpdateOffer& offer, const DownloadEvents& events) const {
    // Parsed before the download, so a bad key or signature costs no traffic.
    auto key = parse_public_key_setting(settings_.pubkey);
    if (!key) return std::unexpected(key.error());
    auto signature = parse_signature_base64(offer.signature);
    if (!signature) return std::unexpected(signature.error());
    // The offer comes from the caller, so it is held against the key and settings again and not
    // taken on the word of an earlier check.
    if (auto claimed = check_signed_release(*key, *signature, offer.version, settings_); !claimed)
        return std::unexpected(claimed.error());

    std::string package;
    bool started = false;
    // Set by either callback of the sink; once true, no further byte is added to the package.
    bool too_large = false;
    const std::uint64_t cap = settings_.max_package_bytes;
    const util::BodySink sink{
        .open = [&](std::uint16_t status, const util::HttpHeaders& headers) {
            if (status != 200) return false;   // an error page is only counted, never kept as a package
            started = true;
            std::optional<std::uint64_t> length;
            // A missing or unreadable length leaves this empty. Started then reports an unknown
            // size, and the limit rests on the bytes counted in write.
            for (const auto& [name, value] : headers)
                if (name == "content-length") length = parse_length(value);
            // A declared length above the cap suppresses the Started event, and the first piece is
            // then refused by write.
            too_large = length && *length > cap;
            if (!too_large) events({DownloadEvent::Kind::Started, length, 0});
            return true;
        },
        .write = [&](std::string_view piece) -> std::expected<void, std::string> {
            // Counted again while the bytes arrive, since the declared length may be missing or
            // too small. The cap itself is still allowed: with a cap of 100 and 90 bytes held, a
            // piece of 10 is taken and one of 11 is refused.
            if (too_large || package.size() + piece.size() > cap) {
                too_large = true;
                return std::unexpected("pachetul depășește limita de mărime");
            }
            package.append(piece);
            events({DownloadEvent::Kind::Progress, std::nullopt, piece.size()});
            return {};
        },
    };
    util::HttpRequest request{.url = offer.url};
    request.headers = {{"Accept", "application/octet-stream"}};
    request.body_sink = &sink;
    auto reply = http_->send(request);
    if (!reply) return fail_runtime("Descărcarea actualizării a eșuat: " + http_failure(reply.error()));
    if (reply->status != 200) return fail_runtime("Descărcarea actualizării a eșuat: " + status_text(reply->status));
    // If the sink was never opened for this reply, Started is sent now, so that a listener never
    // gets Finished without it.
    if (!started) events({DownloadEvent::Kind::Started, std::nullopt, 0});
    // The signature covers the whole package, so it can be checked only when the last byte is in.
    // Finished follows after it, so a listener that sees Finished knows that the package has
    // verified.
    if (auto verified = verify(*key, *signature, package); !verified) return std::unexpected(verified.error());
    events({DownloadEvent::Kind::Finished, std::nullopt, 0});
    return package;
}

Result<> Updater::install(const std::string& package) const {
    // A signed package that is not a program for this machine would leave nothing that can start.
    if (auto runs = check_runs_here(package); !runs) return runs;
    const auto& program = settings_.program;
    const auto folder = program.parent_path();
    struct stat current{};
    // The new file takes over the permission bits of the program it replaces, including setuid,
    // setgid and sticky; 0755 serves when the old file cannot be read.
    const mode_t mode = ::stat(program.c_str(), &current) == 0 ? (current.st_mode & 07777) : 0755;
    // The temporary file must lie in the program's own folder, because rename replaces a file
    // atomically only within one file system. A program "app" gets a hidden neighbour such as
    // ".app.update-" plus six characters.
    std::string temp = (folder / ("." + program.filename().string() + ".update-XXXXXX")).string();
    // mkstemp writes the chosen characters into temp, so from here on temp names the real file. It
    // is created readable and writable by its owner only, which is why the mode is set later.
    platform::UniqueFd file(::mkstemp(temp.data()));
    if (!file) return fail_runtime(std::string("Actualizarea nu poate fi scrisă lângă program: ") + std::strerror(errno));
    // The text is taken by value: a message made from errno is complete before the close and
    // unlink here can change errno.
    auto abandon = [&](std::string text) {
        file.reset();
        ::unlink(temp.c_str());
        return fail_runtime("Instalarea actualizării a eșuat: " + text);
    };
    if (auto written = write_all(file.get(), package); !written) return abandon(written.error().display());
    // The data must reach the disk before the rename. Otherwise a power cut could leave the
    // program's name pointing at an incomplete file.
    if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) return abandon(std::strerror(errno));
    // A failed close can be the write's own failure (a full disk on some file systems): it counts.
    if (::close(file.release()) != 0) {
        ::unlink(temp.c_str());
        return fail_runtime(std::string("Instalarea actualizării a eșuat: ") + std::strerror(errno));
    }
    // Until this call succeeds the old program is untouched. The running process keeps the old
    // file open, so the new one takes effect at the next start.
    if (::rename(temp.c_str(), program.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        const int error = errno;
        ::unlink(temp.c_str());
        return fail_runtime(std::string("Instalarea actualizării a eșuat: ") + std::strerror(error));
    }
    // The rename itself must survive a power cut, or the old program comes back.
    if (const platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
    log::info(log::kAppTarget, "Actualizare instalată în {}", program.string());
    return {};
}

Result<> Updater::download_and_install(const UpdateOffer& offer, const DownloadEvents& events) const {
    // The package stays in memory until it has verified, so a failed download leaves nothing on
    // disk to remove.
    auto package = download(offer, events);
    if (!package) return std::unexpected(package.error());
    return install(*package);
}

}  // namespace tarnel::updater
