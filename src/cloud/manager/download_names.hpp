#pragma once
// Where each file of a download batch lands below the chosen folder. A download never replaces
// anything: not a file that is already there (the user's own, or an earlier download), not
// another file of the batch, and not a folder that another file of the batch needs. A name
// that is taken gets the next free " (N)", and so does a folder of the batch whose name a local
// file holds; a name longer than the folder's file system allows is shortened first, its
// extension kept, so nothing is fetched only to fail at the rename.
#include <string>
#include <vector>

#include "cloud/manager/download_batch.hpp"

namespace tarnel::cloud {

void choose_destinations(std::vector<DownloadTarget>& targets, const std::string& local_destination);

// `local_destination`, a "/" unless it is empty or ends with one, then the relative path.
[[nodiscard]] std::string join_destination_path(const std::string& local_destination,
                                                const std::string& relative_path);

}  // namespace tarnel::cloud
