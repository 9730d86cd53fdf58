/*
 * Renames, deletes or replaces a folder on disk while other code may be writing into it, and
 * returns true only when each step of the change worked.
 */
#include "fakes/folder_change.hpp"

#include <cstdio>
#include <system_error>

#include <sys/stat.h>

#include "fakes/other_user.hpp"

namespace tarnel::testing {

namespace fs = std::filesystem;

namespace {

// A job may make a file in the folder while it is being removed: the removal is made again.
bool remove_folder(const fs::path& folder) {
    // Gives up after 100 failed removals. A removal without an error still counts as failed if the
    // folder is there again.
    for (int tries = 0; tries < 100; ++tries) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (!ec) return !fs::exists(folder);
    }
    return false;
}

}  // namespace

bool change_folder(FolderChange change, const fs::path& folder, const fs::path& renamed) {
    std::error_code ec;
    switch (change) {
    case FolderChange::RenamedAndMadeAgain:
        fs::rename(folder, renamed, ec);
        // create_directory returns false when the folder already exists, so one that a job made in
        // the meantime makes the change fail.
        return !ec && fs::create_directory(folder, ec);
    case FolderChange::Deleted: return remove_folder(folder);
    case FolderChange::DeletedAndMadeAgain: return remove_folder(folder) && fs::create_directory(folder, ec);
    case FolderChange::SwappedByAnotherUser:
        return as_other_user(
            [&] { return ::rename(folder.c_str(), renamed.c_str()) == 0 && ::mkdir(folder.c_str(), 0777) == 0; });
    }
    // Reached only with a value outside the enum.
    return false;
}

bool renames_folder(FolderChange change) {
    return change == FolderChange::RenamedAndMadeAgain || change == FolderChange::SwappedByAnotherUser;
}

}  // namespace tarnel::testing
