#include "thumbnail/thumbnail.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <fmt/format.h>

#include "fileio/link_free_path.hpp"
#include "platform/child_process.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarnel::thumbnail {

namespace fs = std::filesystem;

namespace {

// One image is made at a time in the whole process; a request waiting for it keeps its thread.
// The tool's time limit bounds how long a slow source (a FIFO, a dying card) holds the others.
std::mutex& thumbnail_lock() {
    static std::mutex lock;
    return lock;
}

const fs::path kTmpRoot = "/tmp";

bool under_tmp_fallback(const fs::path& root) {
    return *root.begin() == "/" && std::next(root.begin()) != root.end() && *std::next(root.begin()) == "tmp";
}

// The last component, a trailing separator or "." ignored; none for a root or "..".
std::optional<std::string> file_name_of(std::string_view path) {
    std::string_view rest = path;
    while (true) {
        while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
        if (rest.size() > 2 && rest.ends_with("/.")) rest.remove_suffix(2);
        else break;
    }
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    return std::string(name);
}

// The version of a source that an image belongs to.
std::string version_of(const struct stat& st) {
    const std::string text = fmt::format("{}:{}.{}", static_cast<long long>(st.st_size),
                                         static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    return fmt::format("{:016x}", XXH64(text.data(), text.size(), 0));
}

// The regular file that `path` names, on a card with no link on the way: a link on a card may
// lead to any file of the machine, which the tool would then parse.
std::optional<struct stat> card_file(const std::string& path, const fs::path& volumes_root) {
    // O_PATH: a FIFO is looked at without waiting for a writer.
    const auto fd = fileio::open_source_path(path, O_PATH, volumes_root);
    struct stat st{};
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st;
}

// Only a file of the cache's own is an image: a link there would be answered with the bytes
// of whatever it points to.
bool has_image(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Something that is not a file at an image's name (a folder, a link) would stop that image for
// good: it goes, and the image is made again.
void clear_image_place(const fs::path& image) {
    struct stat st{};
    if (::lstat(image.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) fs::remove_all(image, ec);
    else fs::remove(image, ec);
}

// Private like the folders of the database and the log: which files the user looked at is
// nobody else's business, and no one else may put a picture in the cache.
Result<> create_folder(const fs::path& folder, const fs::path& root) {
    constexpr std::string_view kFailed = "Creare cache dir eșuată: ";
    auto made = platform::ensure_private_folder(folder, under_tmp_fallback(root) ? kTmpRoot : platform::home_folder(),
                                                kFailed);
    if (!made) {
        const auto* cause = std::get_if<RuntimeError>(&made.error().value());
        const std::string text = cause ? cause->text : made.error().display();
        return fail_runtime(text.starts_with(kFailed) ? text : std::string(kFailed) + text);
    }
    return {};
}

std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

Result<std::string> read_whole(const fs::path& file) {
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail_runtime("Citire thumbnail cache eșuată: " + os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail_runtime("Citire thumbnail cache eșuată: " + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail_runtime("Citire thumbnail cache eșuată: " + os_error_text(EINVAL));
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_runtime("Citire thumbnail cache eșuată: " + os_error_text(errno));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// `source_st`: the file the tool is meant to read. The tool opens the path on its own, so an
// image is kept only when the path still leads to that file, with no link on the way.
// `made`: the image's bytes when it was made but could not take its name in the cache.
Result<> make_image(const std::string& source, const struct stat& source_st, const fs::path& folder,
                    const fs::path& image, std::uint32_t size, const ThumbnailOptions& options,
                    std::optional<std::string>& made) {
    static std::atomic<unsigned> counter{0};
    const fs::path partial = folder / fmt::format(".{}.{}-{}.part", image.filename().string(), ::getpid(), counter++);
    std::error_code ec;
    // An absolute path, so the tool never reads a name as an option or a protocol.
    const std::string input = fs::absolute(source, ec).string();
    auto run = platform::run_process({.argv = {std::string(kTool), "-i", ec ? source : input, "-o", partial.string(),
                                               "-s", std::to_string(size), "-c", "png"},
                                      .timeout = options.timeout});
    if (!run)
        return fail_runtime(fmt::format("Execuția {} a eșuat: {}", kTool, std::get<RuntimeError>(run.error().value()).text));
    if (run->timed_out) {
        fs::remove(partial, ec);
        const std::string why = fmt::format("oprit după {} fără rezultat", duration_text(options.timeout));
        log::warn(kLogTarget, "{} avertisment pentru {}: {}", kTool, util::to_utf8_lossy(source), why);
        return fail_runtime(fmt::format("Execuția {} a eșuat: {}", kTool, why));
    }
    if (!run->success()) {
        log::warn(kLogTarget, "{} avertisment pentru {}: {}", kTool, util::to_utf8_lossy(source),
                  util::to_utf8_lossy(run->standard_error));
    } else if (const auto after = card_file(source, options.volumes_root);
               has_image(partial) && after && after->st_dev == source_st.st_dev && after->st_ino == source_st.st_ino) {
        // Renamed whole, so a reader never sees half an image.
        fs::rename(partial, image, ec);
        if (ec)
            if (auto bytes = read_whole(partial)) made = std::move(*bytes);
    }
    fs::remove(partial, ec);
    return {};
}

// The newest image in `folder` made for an earlier version of the file `name`.
std::optional<fs::path> older_image(const fs::path& folder, const std::string& name) {
    constexpr std::size_t kVersionDigits = 16;
    std::optional<fs::path> newest;
    fs::file_time_type newest_time;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.size() != name.size() + 1 + kVersionDigits + 4 || !file.starts_with(name + ".") || !file.ends_with(".png"))
            continue;
        if (!has_image(entry.path())) continue;
        const auto time = entry.last_write_time(ec);
        if (ec) continue;
        if (!newest || time > newest_time) {
            newest = entry.path();
            newest_time = time;
        }
    }
    return newest;
}

}  // namespace

std::uint32_t size_bucket(std::uint32_t size) { return size <= 256 ? 256 : 1024; }
std::uint32_t tool_size(std::uint32_t size) { return std::clamp<std::uint32_t>(size, 64, 1024); }

std::string path_hash(std::string_view path) { return fmt::format("{:016x}", XXH64(path.data(), path.size(), 0)); }

fs::path cache_root() {
    const fs::path home = platform::home_folder();
    if (home != kTmpRoot && util::is_valid_utf8(home.string())) return platform::cache_folder() / "thumbnails";
    // Shared /tmp: a folder of this user's own, never one that someone else prepared.
    return kTmpRoot / fmt::format("{}-{}", platform::kIdentifier, ::geteuid()) / "thumbnails";
}

Result<std::string> get_media_thumbnail_blocking(const std::string& path, std::optional<std::uint32_t> size,
                                                 const ThumbnailOptions& options) {
    struct stat source{};
    // A NUL ends the path for the system: what it names is not this path.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &source) != 0) return fail_runtime("Fișierul nu există: " + path);
    const auto name = file_name_of(path);
    if (!name) return fail_runtime("Nume de fișier invalid");
    // A FIFO or a device would hold the tool until its time runs out, and holds no picture.
    const auto card = card_file(path, options.volumes_root);
    if (!card) return fail_runtime("Nicio miniatură disponibilă pentru " + util::to_utf8_lossy(*name));
    source = *card;

    const std::uint32_t requested = size.value_or(kDefaultSize);
    const fs::path root = cache_root();
    const fs::path folder = root / fmt::format("{}_{}", path_hash(path), size_bucket(requested));
    if (auto made = create_folder(folder, root); !made) return fail(made.error());
    const fs::path image = folder / fmt::format("{}.{}.png", *name, version_of(source));

    fs::path shown = image;
    if (!has_image(image)) {
        std::unique_lock lock(thumbnail_lock());
        // Another request may have made it while this one waited.
        if (!has_image(image)) {
            clear_image_place(image);
            std::optional<std::string> made;
            if (auto run = make_image(path, source, folder, image, tool_size(requested), options, made); !run)
                return fail(run.error());
            if (made) return "data:image/png;base64," + util::base64_encode(*made);
        }
        // A run that made nothing leaves the image of an earlier version of the file, if any.
        if (!has_image(image)) shown = older_image(folder, *name).value_or(image);
    }
    if (!has_image(shown)) return fail_runtime("Nicio miniatură disponibilă pentru " + util::to_utf8_lossy(*name));
    auto bytes = read_whole(shown);
    if (!bytes) return fail(bytes.error());
    return "data:image/png;base64," + util::base64_encode(*bytes);
}

}  // namespace tarnel::thumbnail
