#pragma once
// Whether two paths name one file or folder, by identity and never by text. A copy "made" onto
// its own source passes every hash check while not one byte has left the card, and the source
// can be named in many ways: a link, a bind mount, "..", a hard link, a spelling in other case
// on a file system that folds case, a second mount of the same card. Device and inode catch the
// first ones; the last two show the same file under other numbers, so the volume behind a path
// (the device, or the image file of a loop device, that the mount reads) and the path on that
// volume, folded where the file system folds case, are compared too.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "platform/mounts.hpp"

namespace tarnel::fileio {

struct Place {
    // The nearest folder on the path that exists, and the components under it that do not.
    dev_t device = 0;
    ino_t inode = 0;
    std::string missing;
    // What the mount reads, and the path from the root of its file system.
    std::string volume;
    std::string path;
    // The file system folds case here: the names above are folded.
    bool folds_case = false;
    // Where that file system is mounted; empty when the mount table does not show it.
    std::string mount_point;
};

// True when the two places are one: the same inode (with nothing missing below it), or the same
// path on the same volume.
[[nodiscard]] bool same_place(const Place& a, const Place& b);

// Places looked up with one reading of the mount table, each folder once: a batch asks for the
// same few folders for thousands of files. A folder found on another device than when it was
// first looked up (a drive pulled and put back) is looked up again.
class PlaceFinder {
public:
    PlaceFinder() = default;
    explicit PlaceFinder(std::vector<platform::MountRecord> mounts) : mounts_(std::move(mounts)), read_(true) {}

    // Nothing when no folder on the path can be read at all.
    [[nodiscard]] std::optional<Place> folder(const std::string& path);
    // The folder's place and the file's name in it.
    [[nodiscard]] std::optional<Place> file(const std::string& path);

private:
    struct Entry {
        Place place;
        dev_t device = 0;   // of the path itself, 0 when it does not exist
        ino_t inode = 0;
    };
    [[nodiscard]] std::optional<Place> look_up(const std::string& path);
    const platform::MountRecord* mount_of(const std::string& real_path, dev_t device);
    const std::string& volume_of(const platform::MountRecord& mount);

    std::vector<platform::MountRecord> mounts_;
    bool read_ = false;
    std::unordered_map<std::string, Entry> folders_;
    std::unordered_map<std::string, std::string> volumes_;
};

// Whether the file at `destination` is the file at `source` under another name. False when
// either cannot be found.
[[nodiscard]] bool is_source_itself(const std::string& source, const std::string& destination, PlaceFinder& places);

// The job's failure for a destination that is its own source.
[[nodiscard]] std::string source_itself_message(const std::string& source, const std::string& destination);

}  // namespace tarnel::fileio
