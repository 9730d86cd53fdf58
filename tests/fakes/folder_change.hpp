#pragma once
// What becomes of a destination folder while a batch writes into it and its drive stays: renamed
// with a new one made at its path, deleted, deleted and made anew, or renamed by another user who
// puts a folder of his own at the path (in a folder that everyone may write).
#include <filesystem>

namespace tarnel::testing {

enum class FolderChange { RenamedAndMadeAgain, Deleted, DeletedAndMadeAgain, SwappedByAnotherUser };

// `renamed` is where the folder goes when it is renamed. False when the change could not be made.
bool change_folder(FolderChange change, const std::filesystem::path& folder, const std::filesystem::path& renamed);

// The folder's files left where it was renamed to (none when it was deleted).
[[nodiscard]] bool renames_folder(FolderChange change);

}  // namespace tarnel::testing
