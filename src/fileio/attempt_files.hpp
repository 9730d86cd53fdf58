#pragma once
// The two files one copy attempt opens: the source, and the temporary file beside the destination.
// Both must be regular files: a FIFO or device in their place would hang the engine or be
// written through, and a symbolic link at the temporary path would send the copy elsewhere.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "fileio/delivered_mode.hpp"
#include "fileio/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace tarnel::fileio {

// What tells a file from itself changed: cut short or grown, written to in place, or replaced
// by another file under the same name.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
    // What the medium itself keeps, size and modification time: the same when a card is pulled
    // out and put back, where the device and, on FAT and exFAT, the inode numbers change.
    [[nodiscard]] bool same_on_medium(const FileStamp& other) const {
        return size == other.size && mtime_ns == other.mtime_ns;
    }
};
[[nodiscard]] FileStamp stamp_of(const struct stat& st);
[[nodiscard]] FileStamp stamp_of(const struct statx& st);
// The stamp of what the path names now (links followed); nothing when it cannot be read.
[[nodiscard]] std::optional<FileStamp> stamp_of_path(const std::filesystem::path& path);

struct OpenedFile {
    platform::UniqueFd fd;
    std::uint64_t size = 0;
    FileStamp stamp;
    mode_t mode = 0;
    // A source's status as its open found it, with what MediumFinder::of_open needs to tell its
    // medium; `stx_mask` 0 for a temporary file.
    struct statx status {};
};

// A final symbolic link is not followed: it is "not a regular file" like a FIFO. On a card or drive
// (below `volumes_root`) no link on the way is either (open_source_path).
[[nodiscard]] std::expected<OpenedFile, ClassifiedError> open_source_file(const std::filesystem::path& path,
                                                                        const std::filesystem::path& volumes_root);

// Where a copy or download to `destination_path` keeps its bytes until they are verified: a hidden
// name beside it, "." + the destination's name + ".quorvel-part", or, when that would pass the
// folder's limit on the length of a name, "." + a hash of the name + ".quorvel-part". The same for
// every attempt, so a copy resumes after a restart. No delivered file is ever given such a name
// (see free_name.hpp), so a file of the card or of the user is never taken for one.
[[nodiscard]] std::string part_path_for(const std::string& destination_path);
// The same, for a folder whose limit `name_limit_of` has already told: a batch asks once per folder.
[[nodiscard]] std::string part_path_for(const std::string& destination_path, long name_limit);
// Whether `name` has the form of a temporary file's name, letter case aside: a drive that folds
// case (exFAT, FAT) takes "X.QUORVEL-PART" for "x.quorvel-part".
[[nodiscard]] bool is_part_name(std::string_view name);
// The longest name that `folder`, or the nearest of its ancestors that exists, allows.
[[nodiscard]] long name_limit_of(const std::filesystem::path& folder);

// A destination that no retry can mend, from the error of making `path` (a folder, or a file whose
// name is shown as `shown_name`): a file where a folder should be (ENOTDIR), or a name that the
// drive's file system refuses (EINVAL, or ENOENT from a FUSE driver while the folder is there).
[[nodiscard]] std::optional<ClassifiedError> hopeless_destination(int os_error, const std::filesystem::path& path,
                                                                  const std::string& shown_name);

// Creates the missing folders of `folder`, top down, and flushes each with its parent to the
// device: a file whose folder vanishes in a power cut is lost as surely as its bytes. A file
// system that cannot flush a folder at all (EINVAL) is taken as it is. A folder that exists is
// walked as well: a link on the way that another user owns fails it (see destination_folders.hpp).
[[nodiscard]] std::expected<void, ClassifiedError> create_durable_folders(const std::filesystem::path& folder);

// Opens (creating, never truncating) and locks the temporary file for this attempt. The advisory
// lock keeps a second process of this program off it while the attempt runs. A file made here is
// marked as the program's own (an extended attribute); one found there is used only when it is
// the user's own (see ownership.hpp) and bears the mark, or when its file system keeps no such
// attributes and its name is the only mark. Any other file, or a folder, is somebody's and is
// never resumed from, cut or removed: the error then has `os_error` EEXIST. One that another
// process's attempt holds gives EWOULDBLOCK. A file made here has the in-flight form of the
// `delivered` mode (see delivered_mode.hpp) until it is given that mode itself.
//
// A temporary file with a second name is a delivered file's: the move to the final name links the
// file there before it drops the temporary name, and a crash in between leaves both. It is never
// resumed (the copy would write into the delivered file): the temporary name is dropped and a new
// file made. A symbolic link at the name is somebody's name like any other file: EEXIST.
[[nodiscard]] std::expected<OpenedFile, ClassifiedError> open_part_file(const std::filesystem::path& part_path,
                                                                      mode_t delivered = delivered_mode());
// The same for the name `name` in the folder open at `folder`; `shown` is its path for messages.
[[nodiscard]] std::expected<OpenedFile, ClassifiedError> open_part_file_at(int folder, const std::string& name,
                                                                          const std::filesystem::path& shown,
                                                                          mode_t delivered = delivered_mode());
// The temporary path is somebody's file or another attempt's: its destination name is taken.
[[nodiscard]] bool is_taken_part(const ClassifiedError& error);

// Removes the temporary file at `part_path` if it is the program's own and no attempt of another
// process holds it; anything else found there stays.
void remove_part_file(const std::filesystem::path& part_path);
void remove_part_file_at(int folder, const std::string& name);

// Takes the mark of the program's own temporary file off a file that has its final name: a
// delivered file is the user's, not a temporary one.
void unmark_part(int fd);
// The same for the file named `name` in the folder open at `folder`, a link not followed.
void unmark_part_at(int folder, const std::string& name);

}  // namespace tarnel::fileio
