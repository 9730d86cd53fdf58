#include "fileio/link_free_path.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fileio/volume_path.hpp"

namespace tarnel::fileio {

namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::string absolute_text(const std::string& path) {
    if (path.starts_with('/')) return path;
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    return (ec ? std::string("/") : here.string()) + "/" + path;
}

std::string joined(const std::string& base, std::string_view name) {
    return base.ends_with('/') ? base + std::string(name) : base + "/" + std::string(name);
}

// The components of `path` after those of `base`, when the path lies strictly below it and no
// ".." of it climbs back above it: resolved from the base's folder, the walk never leaves it.
std::optional<std::vector<std::string>> split_below(const std::string& path, const std::filesystem::path& base) {
    if (base.empty() || !base.is_absolute()) return std::nullopt;
    const std::string text = absolute_text(path);
    const auto parts = components(text);
    const std::string base_text = base.string();
    const auto base_parts = components(base_text);
    const std::size_t length = base_parts.size();
    const std::size_t n = parts.size();
    if (length >= n || !std::equal(base_parts.begin(), base_parts.end(), parts.begin())) return std::nullopt;
    std::size_t depth = length;
    for (std::size_t k = length; k < n; ++k) {
        if (parts[k] != "..") {
            ++depth;
        } else if (--depth < length) {
            return std::nullopt;
        }
    }
    return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(length), parts.end());
}

// Below the root by its text, or through links of the user's own that lead there.
std::optional<std::vector<std::string>> on_a_volume(const std::string& path, const std::filesystem::path& volumes_root) {
    if (auto rest = split_below(path, volumes_root)) return rest;
    return reached_below_root(path, volumes_root);
}

std::string rest_text(const std::vector<std::string>& rest) {
    std::string text;
    for (const auto& part : rest) {
        if (!text.empty()) text += '/';
        text += part;
    }
    return text.empty() ? "." : text;
}

// Where the kernel has no openat2: one component at a time, none of them a link, no ".." at all.
std::expected<platform::UniqueFd, int> walk_without_links(int base_fd, const std::vector<std::string>& rest,
                                                          int flags) {
    platform::UniqueFd current(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
    if (!current) return std::unexpected(errno);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "..") return std::unexpected(EXDEV);
        const std::string& name = rest[i];
        const bool last = i + 1 == rest.size();
        const int step_flags = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_NOFOLLOW | O_CLOEXEC;
        platform::UniqueFd next(::openat(current.get(), name.c_str(), step_flags));
        if (!next) return std::unexpected(errno);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
        if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
        if (!last && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
        current = std::move(next);
    }
    if (rest.empty()) {
        platform::UniqueFd self(::openat(current.get(), ".", flags | O_CLOEXEC));
        if (!self) return std::unexpected(errno);
        return self;
    }
    return current;
}

}  // namespace

bool lies_on_a_volume(const std::string& path, const std::filesystem::path& volumes_root) {
    return on_a_volume(path, volumes_root).has_value();
}

std::expected<platform::UniqueFd, int> open_source_path(const std::string& path, int flags,
                                                        const std::filesystem::path& volumes_root) {
    const auto rest = on_a_volume(path, volumes_root);
    if (!rest) {
        platform::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return std::unexpected(errno);
        return fd;
    }
    const platform::UniqueFd root_fd(::open(volumes_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return std::unexpected(errno);
    const std::string below = rest_text(*rest);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    while (true) {
        const long fd = ::syscall(SYS_openat2, root_fd.get(), below.c_str(), &how, sizeof how);
        if (fd >= 0) return platform::UniqueFd(static_cast<int>(fd));
        if (errno == EINTR) continue;
        if (errno == ENOSYS) break;
        return std::unexpected(errno);
    }
    return walk_without_links(root_fd.get(), *rest, flags);
}

std::optional<std::string> first_link_on_volume(const std::string& path, const std::filesystem::path& volumes_root) {
    const auto rest = on_a_volume(path, volumes_root);
    if (!rest) return std::nullopt;
    std::string current = volumes_root.string();
    for (const auto& part : *rest) {
        if (part == "..") return std::nullopt;
        current = joined(current, part);
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) return current;
    }
    return std::nullopt;
}

std::string through_link_text(const std::string& link) {
    return "trece prin legătura simbolică " + link + ", care poate duce în afara cardului";
}

std::string link_refusal_text(const std::string& path, const std::filesystem::path& volumes_root) {
    struct stat st {};
    const bool final_link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const auto link = final_link ? std::nullopt : first_link_on_volume(path, volumes_root);
    return link ? path + " " + through_link_text(*link) : path + " nu este un fișier obișnuit";
}

}  // namespace tarnel::fileio
