#pragma once
// A destination folder walked once (through no link of another user's, see destination_folders.hpp)
// and held open. In a folder on the way that others may write, the folder can be swapped for a
// link between two steps, and a file it holds for another one: every later step of a job (the
// temporary file's creation, the look at a name, the move, the flush) is therefore made relative
// to the folder held, and the delivery moves the very file that was written and read back, never
// whatever has its name by then. What was checked is what is used.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>

#include "fileio/attempt_files.hpp"
#include "fileio/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace tarnel::fileio {

// A file open for writing in a held folder; its device and inode as its open found them, or 0
// for the folder to look them up.
struct OpenInFolder {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

class HeldFolder {
public:
    // Walks `folder`, making what is missing (flushed to the device), and holds it. The errors of
    // create_durable_folders.
    [[nodiscard]] static std::expected<HeldFolder, ClassifiedError> hold(const std::filesystem::path& folder);

    HeldFolder(HeldFolder&&) noexcept = default;
    HeldFolder& operator=(HeldFolder&&) noexcept = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] dev_t device() const { return device_; }

    // Where the folder's path leads now. A file delivered into the folder held is where the user
    // will find it only while the path still leads to that folder (`Held`). A folder renamed,
    // deleted or swapped for another while its drive stays (`Moved`) is walked again; a drive
    // pulled, or mounted anew, leaves the folder held on a file system that is no longer at the
    // path (`Away`), and is waited for.
    enum class AtPath { Held, Moved, Away };
    [[nodiscard]] AtPath at_its_path() const;
    // The file open at `fd`, of device `device`, lies on the folder's own mount. Another device
    // alone does not say it does not: an overlay of layers on two file systems gives a file the
    // device of the layer that holds it.
    [[nodiscard]] bool on_its_mount(int fd, dev_t device) const;

    // The status of `name` in the folder, a link not followed; the error number.
    [[nodiscard]] std::expected<struct stat, int> stat_at(const std::string& name) const;
    // `name` in the folder names the file of status `file` (device and inode).
    [[nodiscard]] bool names(const std::string& name, const struct stat& file) const;

    [[nodiscard]] std::expected<OpenedFile, ClassifiedError> open_part(const std::string& name,
                                                                     mode_t delivered = delivered_mode()) const;
    void remove_part(const std::string& name) const;

    // Flushes the folder to the device, so that names made or moved in it stay. `injected_error`,
    // a test's seam, fails the flush with that error number when not 0.
    [[nodiscard]] std::expected<void, ClassifiedError> flush(int injected_error = 0) const;

    // Gives the file open at `file.fd`, named `from` in the folder, the name `to`, never replacing
    // anything there: EEXIST when something is at `to` (the file keeps `from`, still marked as the
    // program's own, see delivery.hpp); ESTALE when the file is no longer the one under `from` and cannot be moved
    // by itself (somebody replaced or removed that name); another error number otherwise. The
    // file is given the name through its descriptor where the driver has hard links, so whatever
    // stands at `from` meanwhile is not what is delivered. `adopt_empty_claim`: an empty file of
    // the user's own at `to` is this job's claim on the name, left by a run killed before its
    // move, and is replaced. `in_claimed_gap`, a test's seam, runs between the claim of the name
    // and the rename on a driver that needs the claim; `in_linked_gap`, another, between the link
    // of `to` and the removal of `from` on a driver with hard links.
    [[nodiscard]] std::expected<void, int> deliver(OpenInFolder file, const std::string& from, const std::string& to,
                                                   bool adopt_empty_claim = false,
                                                   const std::function<void()>& in_claimed_gap = {},
                                                   const std::function<void()>& in_linked_gap = {}) const;

    // Renames `from` to `to` in the folder without replacing anything at `to` (a hard link and
    // the removal of `from` where the driver has no such rename); false when it did not happen.
    [[nodiscard]] bool move_name(const std::string& from, const std::string& to) const;

private:
    HeldFolder(platform::UniqueFd fd, std::filesystem::path path, dev_t device, ino_t inode, std::uint64_t mount_id)
        : fd_(std::move(fd)), path_(std::move(path)), device_(device), inode_(inode), mount_id_(mount_id) {}
    [[nodiscard]] std::expected<void, int> rename_by_name(int file, const struct stat& mine, const std::string& from,
                                                          const std::string& to, bool adopt_empty_claim,
                                                          const std::function<void()>& in_claimed_gap) const;

    platform::UniqueFd fd_;
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // 0 where the kernel does not tell a file's mount.
    std::uint64_t mount_id_ = 0;
};

// The name of `path` in its folder.
[[nodiscard]] std::string name_in_folder(const std::string& path);

}  // namespace tarnel::fileio
