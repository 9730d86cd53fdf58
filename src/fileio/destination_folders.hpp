#pragma once
// The folders of a destination, reached and made one component at a time. Another local user
// who may write a folder on the way (a shared 0777 destination) can put a symbolic link where a
// folder of the copy is to be, and everything the program writes would land where the link
// points, a private folder of the user's among them. So the kernel's rule for links in sticky
// shared folders (fs.protected_symlinks) holds here on every folder: a link is followed only when
// it belongs to the program's user or to the owner of the folder that holds it.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace tarnel::fileio {

struct FolderWalkFailure {
    // The error number; ELOOP for a link that the rule refuses, or too many links.
    int os_error = 0;
    // The path of the component at which the walk stopped.
    std::filesystem::path at;
    // The refused link is `at`.
    bool foreign_link = false;
    // A folder just made could not be flushed to the device.
    bool flushing = false;
};

// The folder at `folder`, opened for reading, or as a path only (O_PATH) when it may only be
// passed through. With `create`, the folders that are
// missing are made (0777 before the umask) and each is flushed with its parent to the device; a
// file system that cannot flush a folder at all (EINVAL) is taken as it is.
[[nodiscard]] std::expected<platform::UniqueFd, FolderWalkFailure> walk_folders(const std::filesystem::path& folder,
                                                                                bool create);

// What a job whose destination passes such a link is failed with.
[[nodiscard]] std::string foreign_link_message(const std::filesystem::path& folder, const std::filesystem::path& link);

}  // namespace tarnel::fileio
