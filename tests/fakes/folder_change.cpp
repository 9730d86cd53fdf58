#include "fakes/folder_change.hpp"

#include <cstdio>
#include <system_error>

#include <sys/stat.h>

#include "fakes/other_user.hpp"

namespace tarnel::testing {

namespace fs = std::filesystem;

bool change_folder(FolderChange change, const fs::path& folder, const fs::path& renamed) {
    std::error_code ec;
    switch (change) {
    case FolderChange::RenamedAndMadeAgain:
        fs::rename(folder, renamed, ec);
        return !ec && fs::create_directory(folder, ec);
    case FolderChange::Deleted: return fs::remove_all(folder, ec) > 0 && !ec;
    case FolderChange::DeletedAndMadeAgain:
        fs::remove_all(folder, ec);
        return !ec && fs::create_directory(folder, ec);
    case FolderChange::SwappedByAnotherUser:
        return as_other_user(
            [&] { return ::rename(folder.c_str(), renamed.c_str()) == 0 && ::mkdir(folder.c_str(), 0777) == 0; });
    }
    return false;
}

bool renames_folder(FolderChange change) {
    return change == FolderChange::RenamedAndMadeAgain || change == FolderChange::SwappedByAnotherUser;
}

}  // namespace tarnel::testing
