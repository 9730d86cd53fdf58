#pragma once
// A directory walk with two reader threads (from a pool all walks share) that read folders ahead
// of the caller, while items still come out in one fixed depth-first order (each folder's
// entries in the order the file system lists them). Links are reported, never followed, the root included.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnel::scanner {

enum class EntryKind { File, Directory, Symlink, Other };

struct FileStatus {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

struct WalkEntry {
    std::size_t depth = 0;
    std::string name;          // raw bytes
    EntryKind kind = EntryKind::Other;
    std::string parent_path;
    std::optional<FileStatus> status;   // without following links, when asked for
};

struct WalkError {
    std::string path;
    int error = 0;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

struct WalkOptions {
    std::size_t max_depth = 0;   // folders at this depth are reported but not read
    // Sees every folder's children (and the root, as a list of one) before any is reported or
    // read; what it removes is neither. Runs on the walk's threads.
    std::function<void(std::vector<WalkItem>&)> read_dir;
    // Entries whose status the reading thread takes at once (saves the caller a lookup by path).
    std::function<bool(const WalkEntry&)> wants_status;
};

// Calls `visit` for each item; a false answer ends the walk.
void walk(const std::string& root, const WalkOptions& options, const std::function<bool(const WalkItem&)>& visit);

// The status of a path without following links.
[[nodiscard]] std::optional<FileStatus> link_status(const std::string& path);

}  // namespace tarnel::scanner
