#include "fileio/link_free_path.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

struct AtMount {
    std::string mount;
    std::vector<std::string> rest;
};

AtMount split_at_mount(const std::string& path, const std::vector<platform::MountRecord>& mounts) {
    AtMount at;
    const std::string text = absolute_text(path);
    const auto parts = components(text);
    // The folder resolved from must hold the file and every folder that a ".." climbs back to:
    // after the mount's own components the walk never goes above it. `lowest[k]`: the least
    // depth from component k on.
    const std::size_t n = parts.size();
    std::vector<std::size_t> lowest(n + 1, 0);
    std::size_t depth = 0;
    std::vector<std::size_t> depths(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
        depth = parts[k] == ".." ? (depth == 0 ? 0 : depth - 1) : depth + 1;
        depths[k + 1] = depth;
    }
    lowest[n] = depths[n];
    for (std::size_t k = n; k-- > 0;) lowest[k] = std::min(depths[k], lowest[k + 1]);
    std::size_t best = 0;
    at.mount = "/";
    for (const auto& mount : mounts) {
        if (!mount.mount_point.starts_with('/')) continue;
        const auto mount_parts = components(mount.mount_point);
        const std::size_t length = mount_parts.size();
        // A strict ancestor of the file, longer than the best so far.
        if (length <= best || length >= n || lowest[length] < length) continue;
        if (!std::equal(mount_parts.begin(), mount_parts.end(), parts.begin())) continue;
        best = length;
        at.mount = mount.mount_point;
    }
    at.rest.assign(parts.begin() + static_cast<std::ptrdiff_t>(best), parts.end());
    return at;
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
std::expected<platform::UniqueFd, int> walk_without_links(int mount_fd, const std::vector<std::string>& rest,
                                                          int flags) {
    platform::UniqueFd current(::fcntl(mount_fd, F_DUPFD_CLOEXEC, 0));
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

std::string mount_point_named_by(const std::string& path, const std::vector<platform::MountRecord>& mounts) {
    return split_at_mount(path, mounts).mount;
}

std::expected<platform::UniqueFd, int> open_without_links(const std::string& path, int flags,
                                                          const std::vector<platform::MountRecord>& mounts) {
    const AtMount at = split_at_mount(path, mounts);
    const platform::UniqueFd mount_fd(::open(at.mount.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!mount_fd) return std::unexpected(errno);
    const std::string rest = rest_text(at.rest);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    while (true) {
        const long fd = ::syscall(SYS_openat2, mount_fd.get(), rest.c_str(), &how, sizeof how);
        if (fd >= 0) return platform::UniqueFd(static_cast<int>(fd));
        if (errno == EINTR) continue;
        if (errno == ENOSYS) break;
        return std::unexpected(errno);
    }
    return walk_without_links(mount_fd.get(), at.rest, flags);
}

std::expected<platform::UniqueFd, int> open_without_links(const std::string& path, int flags) {
    return open_without_links(path, flags, platform::read_mount_table());
}

std::optional<std::string> first_link_below_mount(const std::string& path,
                                                  const std::vector<platform::MountRecord>& mounts) {
    const AtMount at = split_at_mount(path, mounts);
    std::string current = at.mount;
    for (const auto& part : at.rest) {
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

std::string link_refusal_text(const std::string& path, const std::vector<platform::MountRecord>& mounts) {
    struct stat st {};
    const bool final_link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const auto link = final_link ? std::nullopt : first_link_below_mount(path, mounts);
    return link ? path + " " + through_link_text(*link) : path + " nu este un fișier obișnuit";
}

}  // namespace tarnel::fileio
