/*
 * Turns the kernel's mount table and fstab into records and answers questions about one file
 * system: its options, whether it is local, browsable or removable, and how much room it has. The
 * parsers work on text alone, while the read functions fetch that text and hand it over. A lookup
 * by path goes through stat to a device number and then through a freshly read table, so nothing
 * is cached. Sources that cannot be read give empty or negative answers, not errors.
 */
#include "platform/mounts.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace tarnel::platform {

namespace fs = std::filesystem;

namespace {

// Decodes a backslash followed by three octal digits, the form in which these tables write blanks
// inside a field: "\040" gives (0 << 6) | (4 << 3) | 0 = 32, a space. Any other backslash is
// copied as it stands.
std::string unescape(std::string_view field) {
    auto octal = [](char ch) { return ch >= '0' && ch <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

// The views point into `line`, so its text must outlive them. Runs of spaces yield no empty
// fields, which keeps the field indexes stable.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// True for a bare option, or one with an empty value: "ro" counts, "ro=1" does not.
bool has_option(std::string_view options, std::string_view wanted) {
    const auto found = mount_option(options, wanted);
    return found && found->empty();
}

bool read_flag(const fs::path& file) {
    std::ifstream in(file);
    int value = 0;
    return in && (in >> value) && value != 0;
}

}  // namespace

// Matches by device number, not by path prefix, and stat follows symbolic links. When several
// records share the device, the last one listed wins.
std::optional<MountRecord> mount_holding(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::optional<MountRecord> found;
    for (auto& record : read_mount_table())
        if (record.major == major(st.st_dev) && record.minor == minor(st.st_dev)) found = std::move(record);
    return found;
}

// A bare option gives an empty view, "name=value" gives the value, and an absent one gives
// nullopt, so callers must tell empty from missing. In "rw,user_id=1000", "user_id" yields "1000"
// but "user" yields nothing, because '_' follows it instead of '='. The result points into
// `options`.
std::optional<std::string_view> mount_option(std::string_view options, std::string_view name) {
    std::size_t i = 0;
    while (i <= options.size()) {
        const std::size_t comma = options.find(',', i);
        const std::string_view option = options.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
        if (option == name) return std::string_view();
        if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=')
            return option.substr(name.size() + 1);
        if (comma == std::string_view::npos) break;
        i = comma + 1;
    }
    return std::nullopt;
}

std::vector<MountRecord> parse_mountinfo(std::string_view text) {
    std::vector<MountRecord> records;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto fields = split_fields(text.substr(start, end - start));
        // Advanced before any `continue` below, or a malformed line would be parsed forever.
        start = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t dash = 0;
        // The number of optional fields varies, so the separator has to be searched for. Starting
        // at 6 skips the fixed fields, where a "-" could be a name, and leaves 0 free to mean not
        // found.
        for (std::size_t i = 6; i < fields.size(); ++i)
            if (fields[i] == "-") { dash = i; break; }
        // Type and source must follow the separator; super options may be missing. With "25 1 8:2
        // / /data rw shared:1 - ext4 /dev/sda2 ro" the dash is at 7, the type at 8, the source at
        // 9 and the options at 10.
        if (dash == 0 || dash + 2 >= fields.size()) continue;
        MountRecord record;
        const std::string_view device = fields[2];
        const auto colon = device.find(':');
        if (colon == std::string_view::npos) continue;
        // Accepts the text only if it is a number to its last character, so "8x" is rejected.
        auto number = [](std::string_view digits, unsigned& value) {
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            return ec == std::errc() && end == digits.data() + digits.size();
        };
        if (!number(device.substr(0, colon), record.major) || !number(device.substr(colon + 1), record.minor))
            continue;
        record.root = unescape(fields[3]);
        record.mount_point = unescape(fields[4]);
        record.fs_type = unescape(fields[dash + 1]);
        record.source = unescape(fields[dash + 2]);
        const std::string_view super_options = dash + 3 < fields.size() ? fields[dash + 3] : std::string_view();
        // A mount can be read-only by itself or because its file system is; in the example above
        // the second "ro" alone is enough.
        record.read_only = has_option(fields[5], "ro") || has_option(super_options, "ro");
        record.super_options = std::string(super_options);
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<MountRecord> read_mount_table() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parse_mountinfo(text.str());
}

// Keeps file order and duplicates. Entries whose second field is no absolute path, such as "none"
// for swap, are dropped.
std::vector<std::string> parse_fstab(std::string_view text) {
    std::vector<std::string> mount_points;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // device mount-point type options [dump [pass]], separated by blanks or tabs
        std::vector<std::string_view> fields;
        std::size_t i = 0;
        for (;;) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            // A '#' ends the line only where a field would begin; "/mnt/a#b" stays whole.
            if (i == line.size() || line[i] == '#') break;
            const std::size_t field = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > field) fields.push_back(line.substr(field, i - field));
        }
        if (fields.size() < 2) continue;
        std::string mount_point = unescape(fields[1]);
        if (mount_point.starts_with('/')) mount_points.push_back(std::move(mount_point));
    }
    return mount_points;
}

std::vector<std::string> read_fstab(const fs::path& fstab) {
    // Bounded, so that an fstab that is a device or a huge file cannot hold a start up.
    constexpr std::size_t kMaxBytes = 1 << 20;
    std::error_code ec;
    // Checked before opening, since opening a FIFO could block.
    if (!fs::is_regular_file(fstab, ec)) return {};
    std::ifstream in(fstab, std::ios::binary);
    if (!in) return {};
    std::string text(kMaxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the stream's fail state, so the byte count, not the
    // state, tells how much text there is.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse_fstab(text);
}

// Compares whole type names, so an unlisted type counts as local.
bool is_local_fs(std::string_view fs_type) {
    static constexpr std::array<std::string_view, 16> kNetwork = {
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p",
        "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "davfs", "fuse.davfs2", "lustre"};
    for (std::string_view network : kNetwork)
        if (fs_type == network) return false;
    return true;
}

// Unlisted types, tmpfs among them, count as browsable.
bool is_browsable_fs(std::string_view fs_type) {
    static constexpr std::array<std::string_view, 24> kPseudo = {
        "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs",
        "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs",
        "binfmt_misc", "nsfs", "efivarfs", "rpc_pipefs", "selinuxfs", "ramfs", "overlay", "squashfs"};
    for (std::string_view pseudo : kPseudo)
        if (fs_type == pseudo) return false;
    return true;
}

bool is_removable_device(unsigned major, unsigned minor, const fs::path& sys_dev_block) {
    if (major == 0) return false;   // no block device: tmpfs, fuse, ...
    std::error_code ec;
    const fs::path link = sys_dev_block / (std::to_string(major) + ":" + std::to_string(minor));
    // Resolving the link gives the device's real place in the sysfs tree, which both the parent
    // step and the search for bus names below depend on.
    const fs::path device = fs::canonical(link, ec);
    if (ec) return false;
    // The removable flag belongs to the whole disk: for a partition sda1 the parent folder, sda,
    // is the one to ask.
    const fs::path disk = fs::exists(device / "partition", ec) ? device.parent_path() : device;
    if (read_flag(disk / "removable")) return true;
    // A card in a built-in reader sits on an MMC host, which the kernel never flags removable;
    // a loop device is a disk image, which is ejected like a card.
    const std::string name = disk.filename().string();
    if (name.starts_with("mmcblk") || name.starts_with("loop")) return true;
    // A disk behind a USB bridge is external even when it calls itself fixed.
    for (const auto& part : disk)
        if (part.string().starts_with("usb") || part.string().starts_with("mmc")) return true;
    return false;
}

Capacity query_capacity(const std::string& mount_point) {
    struct statvfs st{};
    if (::statvfs(mount_point.c_str(), &st) != 0) return {};
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    // Total first, then what unprivileged users may still take, which leaves out reserved blocks.
    // Widening before multiplying keeps large sizes from overflowing: 1000 blocks of 4096 bytes
    // give 4096000.
    return {static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

}  // namespace tarnel::platform
