#pragma once
// Where a page's download lands: in the Downloads folder, under the name the page gave it made
// safe, or the next free numbered name ("report (2).json"). Downloads may be a folder that other
// users can write (a shared team folder): it is opened once and every step is taken relative to
// it, a name is claimed by an exclusive create that follows no link, and the bytes go through the
// claim's descriptor, never by path, so that a name swapped for a link after the claim sends
// nothing anywhere else. No existing file is ever written over, and two downloads never share a name.
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace tarnel::platform {

class DownloadFolder {
public:
    // Creates `folder` when missing. A failure names the folder and the system's cause.
    [[nodiscard]] static Result<DownloadFolder> open(const std::filesystem::path& folder);

    // Writes the bytes of `source` (from its start) to a free name and flushes them; answers
    // the file's path. A claimed name that no longer holds the file once written (someone
    // renamed or replaced it) is left to whoever took it, and the file is written again under
    // the next free name. `in_claimed_gap`, a test's seam, runs between a claim and its writing.
    [[nodiscard]] Result<std::filesystem::path> save(
        std::string_view suggested_name, int source,
        const std::function<void(const std::filesystem::path&)>& in_claimed_gap = {}) const;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    DownloadFolder(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace tarnel::platform
